// Operating-system error texts in the form operators see in the relay's messages:
// "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace rt {
std::string os_error_text(int err);
}
