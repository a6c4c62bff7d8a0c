#pragma once

#include <string>

namespace Ostro::Rpc {

// The text with what must not reach a trace or an error masked as "XXXX": the value of every
// Password element (line breaks included), the text of every Link element (a sign-in link)
// and the "cipher" query value inside every Url element (the encrypted user id).
std::string MaskCredentials(const std::string& text);

}  // namespace Ostro::Rpc
