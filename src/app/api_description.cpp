#include "app/api_description.hpp"

#include <string>

#include "embedded/embedded.hpp"

namespace qel::app {

std::string_view api_description() { return embedded::openapi_document; }

Task<core::Response> openapi_json(core::AppState, core::Request&) {
    core::Response response;
    response.status = 200;
    response.headers.push_back({"content-type", "application/json"});
    response.body.assign(embedded::openapi_document);
    co_return response;
}

}  // namespace qel::app
