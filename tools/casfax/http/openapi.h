// The OpenAPI document of the HTTP API, built into the program from doc/openapi.json.
#ifndef CASFAX_TOOLS_CASFAX_HTTP_OPENAPI_H_
#define CASFAX_TOOLS_CASFAX_HTTP_OPENAPI_H_

#include <string_view>

namespace casfax::tool::http {

extern const std::string_view kOpenApiDocument;

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_OPENAPI_H_
