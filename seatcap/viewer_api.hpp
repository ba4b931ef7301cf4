#pragma once
// The viewer API: who holds a place, on which stream and SRS server, and the
// ending of one client through SRS. Served only to a caller carrying
// api_token; the answers that read the store are made on threads of their
// own, so a slow Redis or SRS never holds an event loop.

#include "platform/http_server.hpp"

namespace seatcap {

/// The API's routes: GET /api/v1/streams, GET /api/v1/streams/<key>,
/// GET /api/v1/viewers/<token>, DELETE /api/v1/clients/<id>.
void registerViewerApi(platform::http::Server& server);

/// Makes the API's threads; idempotent, false when they cannot be had.
bool startViewerApi();

}  // namespace seatcap
