#include "learning/operation.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "core/json/error.hpp"

namespace qel::learning {

namespace {

using boost::json::object;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Invalid UTF-8 replaced by U+FFFD, one for each maximal subpart of an
// ill-formed sequence (what a lossy UTF-8 conversion shows).
std::string utf8_lossy(std::span<const std::uint8_t> p) {
    std::string out;
    out.reserve(p.size());
    const std::size_t n = p.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        std::size_t j = i + 1;
        bool whole = need > 0;
        for (std::size_t k = 0; whole && k < need; ++k, ++j) {
            const std::uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (j >= n || p[j] < l || p[j] > h) whole = false;
            if (!whole) break;
        }
        if (whole) {
            out.append(reinterpret_cast<const char*>(p.data() + i), j - i);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i = j;
    }
    return out;
}

constexpr std::array<std::string_view, 1> technician_id_names{"technician_id"};

}  // namespace

std::string_view operation_name(const LearningOperation& operation) noexcept {
    return learning_operation_names[operation.index()];
}

Expected<LearningOperation, std::string> decode_learning_operation(const core::json::Content& value) {
    return core::json::decode_content<LearningOperation>(value);
}

boost::json::object encode_learning_operation(const LearningOperation& operation) {
    object out;
    out["operation"] = operation_name(operation);
    std::visit(Overloaded{
                   [](const ops::Triage&) {},
                   [&](const ops::Review& r) {
                       out["reason"] = r.reason;
                       out["severity"] = r.severity;
                       boost::json::array tags;
                       tags.reserve(r.tags.size());
                       for (const auto& t : r.tags) tags.emplace_back(t);
                       out["tags"] = std::move(tags);
                   },
                   [&](const ops::Comfort& c) {
                       out["level"] = static_cast<std::int64_t>(c.level);
                       out["tag"] = c.tag;
                   },
                   [&](const ops::Enroll& e) { out["tag"] = e.tag; },
                   [&](const ops::Complete& c) { out["enrollment_id"] = core::uuid_json(c.enrollment_id); },
                   [&](const ops::Assess& a) {
                       out["enrollment_id"] = core::uuid_json(a.enrollment_id);
                       out["evidence_ref"] = a.evidence_ref;
                       out["passed"] = a.passed;
                   },
                   [&](const ops::Release& r) { out["reason"] = r.reason; },
                   [&](const ops::CreditWork& c) { out["technician_id"] = core::uuid_json(c.technician_id); },
               },
               operation);
    return out;
}

Expected<std::size_t, std::string> identify_technician_id_field(std::string_view name) {
    if (name == technician_id_names[0]) return std::size_t{0};
    return unexpected(core::json::unknown_field(name, technician_id_names));
}

Expected<std::size_t, std::string> identify_technician_id_field_bytes(std::span<const std::uint8_t> name) {
    std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    if (text == technician_id_names[0]) return std::size_t{0};
    return unexpected(core::json::unknown_field(utf8_lossy(name), technician_id_names));
}

}  // namespace qel::learning
