/*
 * Builds request heads and turns the bytes that come back into one parsed response at a time.
 * Bytes received but not yet used stay in pending_, so a response that arrives together with the
 * one before it is kept for the next read_response call. That method takes the head first, then
 * decides from the status and headers where the body ends.
 */
#include "e2e/rest_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace nprh::test {

namespace {

std::string lower(std::string text) {
  // The unsigned char parameter keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string request(std::string_view method, std::string_view target, std::string_view headers) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: test\r\n" +
         std::string(headers) + "\r\n";
}

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port) : connection_(port) {
  if (!connection_.connected())
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

RawConnection::~RawConnection() = default;

void RawConnection::send(std::string_view bytes) {
  // A peer that went away shows in the answer the test reads next.
  (void)connection_.send(bytes);
}

bool RawConnection::wait_until_read(std::chrono::milliseconds timeout) {
  return connection_.wait_until_peer_read(timeout);
}

void RawConnection::shutdown_write() {
  connection_.shutdown_write();
}

std::optional<RawResponse> RawConnection::read_response(bool head,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t header_end;
  // Each round searches the whole buffer again, so a blank line split over two receives is still
  // found.
  while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!connection_.receive_some(pending_, deadline)) return std::nullopt;
  }
  RawResponse response;
  const std::string head_text = pending_.substr(0, header_end);
  pending_.erase(0, header_end + 4);

  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // The shortest line accepted is like "HTTP/1.1 200", 12 characters, with the status code
  // starting at index 9.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
  response.status = std::atoi(status_line.c_str() + 9);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    // On the last header line line_end is npos, so substr takes the rest and the loop then ends.
    const std::string line = head_text.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(lower(line.substr(0, colon)), value);
  }

  const auto length = response.header("content-length");
  // These answers may announce a content-length, yet waiting for that many bytes would run into
  // the deadline.
  const bool bodyless = head || response.status == 204 || response.status == 304 ||
                        (response.status >= 100 && response.status < 200);
  if (bodyless) return response;
  if (!length) {
    // Only a response that ends the connection may go without a length.
    while (connection_.receive_some(pending_, deadline)) {
    }
    // A moved-from string has no specified content, hence the clear that follows.
    response.body = std::move(pending_);
    pending_.clear();
    return response;
  }
  const auto size = static_cast<std::size_t>(std::stoull(*length));
  while (pending_.size() < size) {
    if (!connection_.receive_some(pending_, deadline)) return std::nullopt;
  }
  response.body = pending_.substr(0, size);
  // What lies past the body is the start of the next response.
  pending_.erase(0, size);
  return response;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (connection_.receive_some(pending_, deadline)) pending_.clear();
  // The loop ends when nothing more is received; the connection's state then decides the result.
  return connection_.peer_closed();
}

std::optional<RawResponse> send_one(std::uint16_t port, std::string_view request, bool head) {
  RawConnection connection(port);
  connection.send(request);
  return connection.read_response(head);
}

}  // namespace nprh::test
