// The server connection: Kiv::ConnHandler with its event queue and worker, the room connections,
// the socket service and name resolution, the protocol header and framing, and the handshake with
// its message protection, and the join sequence that drives a room from the center query to the
// joined session and keeps it there.
#ifndef KIV_CONNECTION_CONNECTION_H_
#define KIV_CONNECTION_CONNECTION_H_

#include "ChannelEngine/event_object.h"
#include "ChannelEngine/event_queue.h"
#include "connection/channel_conn_info.h"
#include "connection/channel_event_handler.h"
#include "connection/conn_handler.h"
#include "connection/conn_observer.h"
#include "connection/dns_resolver.h"
#include "connection/center_query.h"
#include "connection/handshake.h"
#include "connection/join_sequence.h"
#include "connection/mixer_commands.h"
#include "connection/packet_cmd.h"
#include "connection/packet_listener.h"
#include "connection/protocol_header.h"
#include "connection/socket_service.h"
#include "connection/user_unit.h"

#endif  // KIV_CONNECTION_CONNECTION_H_
