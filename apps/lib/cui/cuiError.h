// The exception base of the program's object layers. It carries only a message;
// layers that need a code (the VMDB binding, the automation library) derive
// from it and add one, so that UI callbacks can catch every failure as one type.
#pragma once

#include <exception>
#include <string>

namespace cui {

class Error : public std::exception {
 public:
  explicit Error(const std::string &message);
  ~Error() override;

  const char *what() const noexcept override;

 private:
  std::string message;
};

} // namespace cui
