#pragma once
// Errors are values with a human-readable text; a command failure reaches the page as
// exactly that text, so keep messages short and free of secrets.
#include <expected>
#include <string>
#include <utility>

namespace murro {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace murro
