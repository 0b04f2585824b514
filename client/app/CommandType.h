#pragma once

// The command that a refused profile index was meant for.
enum class CommandType : int {
    StartAuthorization = 0,
    DeleteProfile = 1,
    EditProfile = 2,
};
