// The poll step: quick check, fetch, batch process, polling parameters.
#include <chrono>
#include <ctime>
#include <string>

#include "cloud_order/server_message.h"
#include "definitions/error.h"
#include "definitions/json_reading.h"
#include "helper/oneshot.h"

namespace korvex {

namespace {

constexpr const char* kClientClass = "RemoteServerRequest";
constexpr const char* kServerMessageClass = "ServerMessage";

bool succeeded(const Map& reply) {
  return reply.is_object() && reply.contains("IsSuccess") && truth(reply["IsSuccess"]);
}

// The fetch reply for the log: every message's Data (which may carry
// passwords) is shown only by its length.
std::string fetch_reply_text(Map reply) {
  if (reply.is_object() && reply.contains("Data") && reply["Data"].is_object() &&
      reply["Data"].contains("Messages") && reply["Data"]["Messages"].is_array()) {
    for (Map& message : reply["Data"]["Messages"]) {
      if (!message.is_object() || !message.contains("Data")) continue;
      Map& data = message["Data"];
      const size_t length = data.is_string() ? data.get_ref<const std::string&>().size() : data.dump().size();
      data = "<" + std::to_string(length) + " bytes>";
    }
  }
  return reply.dump();
}

// Local time now plus `duration_ms`, whole seconds (the fraction dropped).
std::string expiry_text(long long duration_ms) {
  using namespace std::chrono;
  // The calendar of the local time text ends with the year 9999.
  constexpr long long kFirstMs = -62135596800000LL;  // 0001-01-01T00:00:00Z
  constexpr long long kLastMs = 253402300799000LL;   // 9999-12-31T23:59:59Z
  const long long now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (duration_ms > kLastMs - now_ms - 86400000LL || duration_ms < kFirstMs - now_ms + 86400000LL) {
    throw Error("CheckDuration is out of range: " + std::to_string(duration_ms));
  }
  const auto at = system_clock::time_point(milliseconds(now_ms + duration_ms));
  return local_time_text(system_clock::to_time_t(floor<seconds>(at)));
}

}  // namespace

void ServerMessage::reap_batches() {
  std::erase_if(batches_, [](ChildProcess& batch) { return batch.join(0.0); });
}

void ServerMessage::pin_remote_server() {
  handle_exceptions_of_class_method([&] {
    reap_batches();
    const std::optional<Map> agent = state_store.get_current_agent();
    if (!agent || !is_active_agent(*agent)) {
      state_store.remove_request_params();
      return;
    }
    const std::string agent_key = text_of(required(*agent, "AgentKey"), "AgentKey");
    const Map check = run_function_with_number_attempts_and_timeout(
        kClientClass, &RemoteServerRequest::quick_listener_check, "quick_listener_check", agent_key);
    if (!succeeded(check)) {
      info("a request is not success");
      state_store.remove_request_params();
      return;
    }
    const Map& data = required(check, "Data");
    if (truth(required(data, "HasMessages"))) {
      const Map fetched = run_function_with_number_attempts_and_timeout(
          kServerMessageClass, &ServerMessage::get_messages_from_remote_server, "get_messages_from_remote_server");
      if (!succeeded(fetched) || !fetched.contains("Data") || fetched["Data"].is_null()) {
        warning("messages does not have an appropriate data to handle -> params: " + fetch_reply_text(fetched));
        return;
      }
      SubprocessOptions options;
      options.new_process_group = true;  // a cancellation of its job ends the batch's group only
      ChildProcess batch = run_subprocess([this, fetched] { handle_cloud_orders(fetched); }, options);
      batch.join(0.0);
      batches_.push_back(batch);
    }
    if (data.contains("RequestParameters") && !data["RequestParameters"].is_null()) {
      handle_request_params(data["RequestParameters"], *agent, data);
    }
  });
}

Map ServerMessage::get_messages_from_remote_server(const Map& /*params*/) {
  return handle_exceptions_of_class_method([&] {
    const std::optional<Map> agent = state_store.get_current_agent();
    if (!agent) throw Error("there is no agent to fetch messages for");
    return remote_request.get_simple_receiver(text_of(required(*agent, "AgentKey"), "AgentKey"));
  });
}

void ServerMessage::handle_request_params(const Map& params, const Map& current_agent,
                                          const Map& remote_server_data) {
  handle_exceptions_of_class_method([&] {
    const Map& duration = required(params, "CheckDuration");
    const Map& interval = required(params, "CheckInterval");
    const std::string expiration = expiry_text(whole_number(duration, Fraction::refuse));
    state_store.save_request_params(expiration, interval);
    const Map confirmation = Map::array({required(current_agent, "AgentKey"), required(current_agent, "AgentId"),
                                         required(remote_server_data, "HasMessages"),
                                         required(remote_server_data, "CreatedDateUtc"), interval, duration});
    const Map confirmed = run_function_with_number_attempts_and_timeout(
        kClientClass, &RemoteServerRequest::confirm_agent_messages, "confirm_agent_messages", confirmation);
    // The parameters stay stored: the next poll's check confirms them again.
    if (!succeeded(confirmed)) warning("the polling parameters were not confirmed -> params: " + excerpt(confirmed.dump()));
  });
}

}  // namespace korvex
