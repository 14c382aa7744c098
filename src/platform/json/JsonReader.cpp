#include "platform/json/JsonReader.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/JsonTreeBuilder.hpp"

namespace kavri {

namespace {

// Feeds the library's event parser (which keeps no recursion of its own) into the tree builder.
class Builder {
  public:
    explicit Builder(std::size_t maximumDepth) : tree_(maximumDepth, false) {}

    std::optional<Json> take() { return tree_.take(); }

    bool null() { return tree_.place(Json(nullptr)); }
    bool boolean(bool value) { return tree_.place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return tree_.place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return tree_.place(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) {
        return tree_.place(Json(value));
    }
    bool string(std::string& value) { return tree_.place(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return tree_.open(Json::object()); }
    bool start_array(std::size_t) { return tree_.open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& key) {
        tree_.key(std::move(key));
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        numberOutOfRange_ = error.id == numberOverflow;
        return false;
    }
    bool numberOutOfRange() const noexcept { return numberOutOfRange_; }

  private:
    bool close() {
        tree_.close();
        return true;
    }

    // nlohmann's exception id for a number that overflows a double.
    static constexpr int numberOverflow = 406;

    JsonTreeBuilder tree_;
    bool numberOutOfRange_ = false;
};

}  // namespace

std::optional<Json> JsonReader::plain(std::string_view text, std::size_t maximumDepth) {
    Builder builder(maximumDepth);
    bool complete = false;
    try {
        complete = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return complete ? builder.take() : std::nullopt;
}

bool JsonReader::holdsNumberOutOfRange(std::string_view text) {
    Builder builder(std::numeric_limits<std::size_t>::max());
    try {
        Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return builder.numberOutOfRange();
}

}  // namespace kavri
