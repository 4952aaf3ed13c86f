"""nginx as a peer of the REST daemon, from the one configuration template bench/nginx.conf:
in plaintext among the REST peers of every round, over TLS for the full-handshake row."""

import os
import shutil

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nginx.conf")
# None where nginx is not installed: its column and rows are left out. A user's PATH may lack
# /usr/sbin, where it is installed.
NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin")


def command(directory, address, workers, certificate=None):
    """Writes a configuration into `directory` (created if need be) and returns the command
    that runs nginx on it in the foreground: `workers` worker processes listening on
    `address` ("host:port"), over TLS if `certificate` (certificate file, private key file)
    is given, in plaintext if not."""
    os.makedirs(directory, exist_ok=True)
    other_mode = "plaintext" if certificate else "tls"
    fields = {"@DIR@": directory, "@ADDRESS@": address, "@WORKERS@": str(workers),
              "@CERTIFICATE@": certificate[0] if certificate else "",
              "@PRIVATE_KEY@": certificate[1] if certificate else ""}
    lines = []
    with open(TEMPLATE) as f:
        for line in f:
            if line.rstrip().endswith(f"# {other_mode}"):
                continue
            for name, value in fields.items():
                line = line.replace(name, value)
            lines.append(line)
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.writelines(lines)
    # -e: the error log from the start on, before the configuration is read.
    return [NGINX, "-c", conf, "-p", directory, "-e", os.path.join(directory, "error.log")]
