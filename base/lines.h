// Reading a descriptor line by line until it ends, fails, or another descriptor (an eventfd a
// stopping owner writes to) becomes readable.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::base {

// Calls on_line with each line, without its "\n" or "\r\n". A line longer than max_line is
// dropped, not grown without end.
void ReadLines(int fd, int stop_fd, std::size_t max_line, const std::function<void(std::string)>& on_line);

}  // namespace corvane::base
