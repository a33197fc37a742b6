// Files built into the program: the OpenAPI document of the HTTP API (doc/openapi.json) and the
// web page (tools/casfax/http/page/), each as CMake read it.
#ifndef CASFAX_TOOLS_CASFAX_HTTP_EMBEDDED_H_
#define CASFAX_TOOLS_CASFAX_HTTP_EMBEDDED_H_

#include <string_view>

namespace casfax::tool::http {

extern const std::string_view kOpenApiDocument;
extern const std::string_view kPageHtml;
extern const std::string_view kPageScript;
extern const std::string_view kPageStyle;

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_EMBEDDED_H_
