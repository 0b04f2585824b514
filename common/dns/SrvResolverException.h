#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class SrvResolverException : public std::runtime_error {
public:
    enum Kind : int32_t {
        EmptyServiceName = 0,
        EmptySrvList = 1,
        RequestFailed = 2,
        ExpandFailed = 3,
    };

    SrvResolverException(int32_t kind, const std::string& text, int32_t errorCode = 0)
        : std::runtime_error(text)
        , failureKind(kind)
        , code(errorCode)
    {
    }

    int32_t kind() const { return failureKind; }
    // The query layer's error code; 0 when the failure is not one of its errors.
    int32_t errorCode() const { return code; }

private:
    int32_t failureKind;
    int32_t code;
};
