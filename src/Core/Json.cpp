#include "Core/Json.h"

#include <unordered_set>

#include "Core/Errors.h"

namespace KoL {

namespace {

// The library's own builder makes the value; in front of it this reader
// keeps the depth bound and, when asked, skips the repeated names of the
// outermost object with their values. The library's filtering parser is not
// used: after every inner object it searches the whole enclosing object or
// array for a dropped member, which is quadratic in the members.
class BoundedReader {
public:
    using string_t = Json::string_t;

    BoundedReader(Json& result, RepeatedMember outermost) : builder_(result), outermost_(outermost) {}

    bool null() { return scalar([&] { return builder_.null(); }); }
    bool boolean(bool value) { return scalar([&] { return builder_.boolean(value); }); }
    bool number_integer(Json::number_integer_t value) {
        return scalar([&] { return builder_.number_integer(value); });
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return scalar([&] { return builder_.number_unsigned(value); });
    }
    bool number_float(Json::number_float_t value, const string_t& text) {
        return scalar([&] { return builder_.number_float(value, text); });
    }
    bool string(string_t& value) { return scalar([&] { return builder_.string(value); }); }
    bool binary(Json::binary_t& value) { return scalar([&] { return builder_.binary(value); }); }

    bool start_object(std::size_t length) {
        return open([&] { return builder_.start_object(length); });
    }
    bool start_array(std::size_t length) {
        return open([&] { return builder_.start_array(length); });
    }
    bool end_object() {
        return close([&] { return builder_.end_object(); });
    }
    bool end_array() {
        return close([&] { return builder_.end_array(); });
    }

    bool key(string_t& name) {
        checkDepth();
        if (skipping_) return true;
        if (open_ == 1 && outermost_ == RepeatedMember::firstValue && !outermostNames_.insert(name).second) {
            skipping_ = true;  // the value that follows, with all it holds
            skippedOpen_ = 0;
            return true;
        }
        return builder_.key(name);
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& failure) {
        return builder_.parse_error(position, token, failure);
    }

private:
    // Events nested deeper than the bound fail; the depth of an event is the
    // number of arrays and objects open around it.
    void checkDepth() const {
        if (open_ > maxJsonDepth) throw UserError("JSON value nested too deeply");
    }

    template <class Build>
    bool scalar(Build build) {
        checkDepth();
        if (!skipping_) return build();
        if (skippedOpen_ == 0) skipping_ = false;
        return true;
    }

    template <class Build>
    bool open(Build build) {
        checkDepth();
        ++open_;
        if (!skipping_) return build();
        ++skippedOpen_;
        return true;
    }

    template <class Build>
    bool close(Build build) {
        --open_;
        if (!skipping_) return build();
        if (--skippedOpen_ == 0) skipping_ = false;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    RepeatedMember outermost_;
    int open_ = 0;
    std::unordered_set<std::string> outermostNames_;
    bool skipping_ = false;
    int skippedOpen_ = 0;  // arrays and objects open inside the skipped value
};

}  // namespace

Json parseJson(std::string_view text, RepeatedMember outermost) {
    Json result;
    BoundedReader reader(result, outermost);
    // Every event of the reader goes on or throws, so the parse ends only at
    // the end of one whole value.
    if (!Json::sax_parse(text, &reader)) throw UserError("JSON text not read to its end");
    return result;
}

}  // namespace KoL
