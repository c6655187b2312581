// Template bodies of KoL/Util.h.
#pragma once

#include <stdexcept>

namespace KoL::Util {

template <class T>
T read_e(std::string_view text, std::string_view typeName) {
    if (auto value = readExact<T>(text)) return *value;
    std::optional<T> none;
    throw std::runtime_error("read_e error: for type " + std::string(typeName) + ": " +
                             Printed::show(std::make_pair(excerpt(text), none)));
}

}  // namespace KoL::Util
