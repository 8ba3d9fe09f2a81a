#pragma once
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ramblet {

struct Endpoint;
struct OpError;

// One value for a placeholder. It only refers to what it is given, so nothing is turned into
// text unless a line is really built.
class FormatArg {
public:
    enum class Kind { integer, text, ipAddress, error };

    template <std::integral T>
    FormatArg(T value) : kind_(Kind::integer), integer_(static_cast<std::int64_t>(value)) {}
    FormatArg(std::string_view value) : kind_(Kind::text), text_(value) {}
    FormatArg(const char* value) : kind_(Kind::text), text_(value) {}
    FormatArg(const std::string& value) : kind_(Kind::text), text_(value) {}
    FormatArg(const Endpoint& value) : kind_(Kind::ipAddress), endpoint_(&value) {}
    FormatArg(const OpError& value) : kind_(Kind::error), error_(&value) {}

    // %d: decimal; %s and %v: the text, an address's IP text, an error's description; %q: quoted.
    void appendTo(std::string& out, char verb) const;

private:
    Kind kind_;
    std::int64_t integer_ = 0;
    std::string_view text_;
    const Endpoint* endpoint_ = nullptr;
    const OpError* error_ = nullptr;
};

// Expands %d, %s, %v, %q and %% with the values in order.
std::string expandFormat(std::string_view format, std::span<const FormatArg> args);

}  // namespace ramblet
