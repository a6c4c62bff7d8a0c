#pragma once

#include <string>
#include <vector>

// A recording stand-in for the logging library's tracer (Logging_GetTracer): every error
// traced, with its whole text form.
namespace TracerDouble {

struct Traced {
  std::string channel;
  int level;
  unsigned int code;
  std::string text;  // the error's full multi-line form, UTF-8
};

std::vector<Traced> Calls();
void Reset();

}  // namespace TracerDouble
