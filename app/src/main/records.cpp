/*
 * Turns the shell's reply structs into Json values for the window's poll, info and senders
 * answers. Each to_json builds a fresh object or array and nests through the other overloads:
 * PollReply through StatusReply, AppInfo through InputDeviceInfo, and the sender list through
 * SenderEntry. Floats go through json_float and optional texts through json_opt_text, so missing
 * or non-finite values arrive as null.
 */
#include "main/records.h"

#include <cmath>

#include "core/text.h"

namespace qv::shell {

Json json_float(float value) {
  // NaN and both infinities become null, so the page must accept null wherever a float key can
  // appear; for example levels {0.5, NaN} becomes [0.5, null].
  if (!std::isfinite(value)) return nullptr;
  // Held exactly; dump() writes it back in the float's own shortest form.
  return static_cast<double>(value);
}

Json json_opt_text(const std::optional<std::string>& text) {
  // An absent text is null; a present one is always a JSON string.
  if (!text) return nullptr;
  return *text;
}

Json to_json(const StatusReply& r) {
  Json levels = Json::array();
  for (float l : r.levels) levels.push_back(json_float(l));
  Json events = Json::array();
  for (const auto& e : r.events) events.push_back(e);
  // Keys are set in the same order as the struct's fields, with device and channels last.
  Json j = Json::object();
  j["title"] = r.title;
  j["addr"] = json_opt_text(r.addr);
  j["running"] = r.running;
  j["error"] = json_opt_text(r.error);
  j["line"] = r.line;
  j["level"] = json_float(r.level);
  j["levels"] = std::move(levels);
  j["stream"] = json_opt_text(r.stream);
  j["radio_url"] = json_opt_text(r.radio_url);
  j["radio_listeners"] = r.radio_listeners;
  j["online_url"] = json_opt_text(r.online_url);
  j["online_state"] = json_opt_text(r.online_state);
  j["online_problem"] = json_opt_text(r.online_problem);
  j["online_listeners"] = r.online_listeners;
  j["link"] = json_opt_text(r.link);
  j["listeners"] = r.listeners;
  j["playing"] = r.playing;
  j["buffer_ms"] = json_float(r.buffer_ms);
  j["target_ms"] = json_float(r.target_ms);
  j["lost"] = r.lost;
  j["underruns"] = r.underruns;
  j["events"] = std::move(events);
  j["device"] = json_opt_text(r.device);
  j["channels"] = json_opt_text(r.channels);
  return j;
}

Json to_json(const PollReply& r) {
  Json j = Json::object();
  // Both keys are always written; an activity that is not running shows as null rather than as a
  // missing key.
  j["send"] = r.send ? to_json(*r.send) : Json(nullptr);
  j["listen"] = r.listen ? to_json(*r.listen) : Json(nullptr);
  return j;
}

Json to_json(const InputDeviceInfo& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["channels"] = r.channels;
  return j;
}

Json to_json(const AppInfo& r) {
  Json inputs = Json::array();
  for (const auto& i : r.inputs) inputs.push_back(to_json(i));
  Json outputs = Json::array();
  for (const auto& o : r.outputs) outputs.push_back(o);
  Json j = Json::object();
  j["version"] = r.version;
  j["platform"] = r.platform;
  j["install_kind"] = r.install_kind;
  j["computer_name"] = r.computer_name;
  j["device_ready"] = r.device_ready;
  j["driver_installed"] = r.driver_installed;
  j["driver_outdated"] = r.driver_outdated;
  j["driver_bundled"] = r.driver_bundled;
  j["device_name"] = r.device_name;
  j["inputs"] = std::move(inputs);
  j["outputs"] = std::move(outputs);
  j["default_output"] = json_opt_text(r.default_output);
  j["mic"] = r.mic;
  return j;
}

Json to_json(const SenderEntry& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["addr"] = r.addr;
  j["ip"] = r.ip;
  j["format"] = r.format;
  j["this_computer"] = r.this_computer;
  return j;
}

Json to_json(const std::vector<SenderEntry>& list) {
  // An empty list still answers with an empty array, never null.
  Json j = Json::array();
  for (const auto& e : list) j.push_back(to_json(e));
  return j;
}

}  // namespace qv::shell
