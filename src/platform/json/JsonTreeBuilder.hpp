#pragma once
// Builds one JSON value from a stream of events (open a container, a key, a value, close), as
// readers of JSON text and of binary formats produce them. Members are appended in place; a key
// repeated in one object keeps its first place and its last value, found through an index once
// an object grows, so that building is linear even for one object of a million keys. Not
// thread-safe: one builder per reading.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

class JsonTreeBuilder {
  public:
    // maximumDepth: containers nested more deeply are refused (the top level is level 1);
    // scalarsAtTop: whether a lone scalar counts as a whole value.
    JsonTreeBuilder(std::size_t maximumDepth, bool scalarsAtTop);
    ~JsonTreeBuilder();

    // Places a scalar (inside an object, under the last key given). False when it is refused: a
    // second value at the top, or a scalar at the top where none is allowed.
    bool place(Json value);
    // Places an empty container (it may carry reserved storage) and enters it. False when the
    // depth would exceed the maximum or a value already stands at the top.
    bool open(Json container);
    // Leaves the innermost open container; there must be one.
    void close();
    // The key of the next value placed in the innermost object.
    void key(std::string key);
    // How many containers are open.
    std::size_t depth() const noexcept { return stack_.size(); }
    // The finished value; none when nothing was placed.
    std::optional<Json> take();

  private:
    struct Open {
        Json* container;
        // Index of each key of a large object, so that a repeated key is found without a scan.
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };
    Json* insert(Json value);
    Json* find(Open& top);

    std::size_t maximumDepth_;
    bool scalarsAtTop_;
    std::optional<Json> root_;
    std::vector<Open> stack_;
    std::string key_;
};

}  // namespace kavri
