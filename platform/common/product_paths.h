#pragma once

#include <string>
#include <vector>

#include "core/common/string.h"

namespace Ostro {

// The user's home folder ($HOME, else the password database); empty when neither knows it.
Common::String GetHomeDir();
// The product's log folder of one program, made when missing; always ends with "/". A process
// whose home is the superuser's logs under the system-wide folder.
Common::String GetProductLogsPath(const Common::String& name);
Common::String GetDesktopPath();
// Without one leading and one trailing double quote.
Common::String RemoveQuotes(const Common::String& text);
// The canonical absolute form; empty when the folder holding the last component is missing.
Common::String NormalizePath(const Common::String& path);
Common::String BuildPath(const Common::String& first, const Common::String& second);

// Replaces "{N}" by arguments[N]; anything else between braces is copied unchanged.
std::string FormatString(const std::string& pattern, const std::vector<std::string>& arguments);

// "<product> /<major>_<minor>_<build> (<locale>;)", made once per process.
std::string GetUserAgentName();

}  // namespace Ostro
