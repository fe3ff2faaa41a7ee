#pragma once
// The session check's view of a user's IPC endpoint over the real IPC
// client, run on a current-thread runtime built for one check.
#include <boost/asio/io_context.hpp>

#include "src/updater/sessions.hpp"

namespace libquillmar::updater {

// Connects through the IPC client on `io`, reads the peer's credentials from
// the kernel and its executable from the process table.
EndpointServices ipc_endpoint_services(boost::asio::io_context& io);

}  // namespace libquillmar::updater
