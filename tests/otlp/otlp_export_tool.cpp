// The OTLP findings export as a filter for the Node validation test: one
// findings page (JSON) per input line, one output line each, the document's
// compact text or the failure status.
#include <iostream>
#include <string>

#include "core/json/write.hpp"
#include "integrations/otlp_export.hpp"

int main() {
    using namespace qel;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto page = core::json::parse_value(line);
        if (!page) {
            std::cout << "not JSON\n";
            continue;
        }
        auto document = integrations::findings_otlp_document(*page);
        if (!document)
            std::cout << core::status_code(document.status()) << '\n';
        else
            std::cout << core::json::to_json(*document) << '\n';
    }
    std::cout.flush();
    return 0;
}
