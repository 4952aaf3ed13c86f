"""Parses a scrape with the Prometheus client's own parser of the text format and prints each
sample as `name{label="value",...} value`, labels in name order, one per line."""
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as scrape:
    text = scrape.read()
for family in text_string_to_metric_families(text):
    for sample in family.samples:
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
        print(f"{sample.name}{{{labels}}} {sample.value!r}")
