#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "calls.hpp"

namespace nprh::bench {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// One keep-alive connection, opened on first use and again after any failure.
class RestCalls final : public Calls {
 public:
  RestCalls(const std::string& address, const std::string& token)
      : authorization_("Bearer " + token) {
    const auto colon = address.rfind(':');
    host_ = address.substr(0, colon);
    port_ = address.substr(colon + 1);
  }

  Answer can_take_job() override {
    Answer answer = call(http::verb::get, "/can-take-job", "");
    if (answer.code == 0) answer.can_take = answer.message == "true";
    return answer;
  }

  Answer launch_job(const std::string& runner, std::uint64_t id, const std::string& specification,
                    const std::string& config) override {
    boost::json::object body{{"job_id", id},
                             {"runner_name", runner},
                             {"specification", specification},
                             {"config", config}};
    return call(http::verb::post, "/launch-job", boost::json::serialize(body));
  }

  Answer job_status(const std::string& runner, std::uint64_t id) override {
    Answer answer = call(http::verb::get, path(runner, id), "");
    if (answer.code == 0) {
      boost::system::error_code error;
      auto value = boost::json::parse(answer.message, error);
      if (error || !value.is_object()) {
        answer.code = -1;
      } else {
        answer.running = value.at("running").as_bool();
        answer.exit_code = static_cast<int>(value.at("exit_code").as_int64());
      }
    }
    return answer;
  }

  Answer forget_job(const std::string& runner, std::uint64_t id) override {
    return call(http::verb::delete_, path(runner, id), "");
  }

 private:
  static std::string path(const std::string& runner, std::uint64_t id) {
    return "/" + runner + "/" + std::to_string(id);
  }

  Answer call(http::verb method, const std::string& target, std::string body) {
    Answer answer;
    boost::system::error_code error;
    if (!socket_.is_open()) {
      tcp::resolver resolver(context_);
      boost::asio::connect(socket_, resolver.resolve(host_, port_, error), error);
      if (error) {
        socket_.close();
        answer.message = error.message();
        return answer;
      }
    }
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, host_);
    request.set(http::field::authorization, authorization_);
    if (method == http::verb::post) request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(socket_, request, error);
    http::response<http::string_body> response;
    if (!error) http::read(socket_, buffer_, response, error);
    if (error) {
      socket_.close();
      buffer_.clear();
      answer.message = error.message();
      return answer;
    }
    answer.transport_ok = true;
    answer.message = response.body();
    switch (response.result_int()) {
      case 200:
      case 201:
      case 204:
        answer.code = 0;
        break;
      case 400:
        answer.code = 3;
        break;
      case 404:
        answer.code = 5;
        break;
      default:
        answer.code = 1000 + response.result_int();
        break;
    }
    if (!response.keep_alive()) socket_.close();
    return answer;
  }

  std::string authorization_, host_, port_;
  boost::asio::io_context context_;
  tcp::socket socket_{context_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace

std::unique_ptr<Calls> rest_calls(const std::string& address, const std::string& token) {
  return std::make_unique<RestCalls>(address, token);
}

}  // namespace nprh::bench
