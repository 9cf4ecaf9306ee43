#pragma once

// Bodies of the window commands that live in the command layer.

#include <vector>

#include "main/app_state.h"
#include "main/records.h"
#include "net/net.h"

namespace qv::shell {

// `run_task` reads the computer's name again in the background when the kept one has grown old.
AppInfo info(AppState& state, const TaskRunner& run_task);
std::vector<SenderEntry> senders(AppState& state);
SenderEntry to_sender_entry(const net::DiscoveredSender& sender, const std::vector<net::IpAddr>& local);
void stop_send(AppState& state);
void stop_listen(AppState& state);
void open_settings(const AppState& state, const std::string& pane);
void open_url(const AppState& state, const std::string& url);

inline constexpr const char* INSTALL_DEVICE_REJECTION =
    "Linux doesn't need this: quorvine plays into your speakers or any other sound output.";

}  // namespace qv::shell
