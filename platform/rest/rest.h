// REST service framework on Boost.Beast: chief header.
//
//   rest.contract.h  contracts, operations, registration (REST_INTERFACE, REST_CONTRACT)
//   rest.context.h   per-request context, managed objects, EHttpError
//   rest.stream.h    byte streams for raw bodies and stream answers
//   rest.json.h      argument binding and answer JSON
//   rest.http.h      the HTTP dispatcher (listening, I/O threads, workers, TLS)
//   rest.server.h    the REST server (routing, CORS, OpenAPI, Swagger UI) and restStartup
#pragma once

#include "rest.context.h"
#include "rest.contract.h"
#include "rest.http.h"
#include "rest.json.h"
#include "rest.server.h"
#include "rest.stream.h"
