/*
 * Maps error numbers to fixed English texts and HTTP statuses to error numbers, with a result for
 * every input.
 */
#include "tessel_client/error_codes.h"

namespace tessel {

std::string GetText(uint32_t code) {
  switch (code) {
    case 0:
      return "No error";
    case 1:
      return "A null pointer was passed as an argument";
    case 2:
      return "Not enough memory";
    case 3:
      return "Connection error";
    case 4:
      return "Server returned an incorrect response";
    case 5:
      return "Incorrect credentials";
    case 6:
      return "Invalid argument is provided";
    case 7:
      return "Internal error has occured";
    case 8:
      return "Method is not implemented yet";
    case 9:
      return "Token signature is invalid";
    case 10:
      return "Token's verification failed";
    case 11:
      return "Passed buffer is too small";
    case 12:
      return "Operation was aborted by from client's side";
    case 15:
      return "Internal server error has occured";
    default:
      return "";
  }
}

// The order of the tests matters: 401 and 403 must be picked out before the general test for 400
// and above. So 403 gives kBadCredentials, 404 kClientError and 204 kOk, while 0 or 304 falls
// through to kBadResponse.
uint32_t HttpCodeToError(uint32_t status) {
  if (status >= 500) return kServerError;
  if (status == 401 || status == 403) return kBadCredentials;
  if (status >= 400) return kClientError;
  if (status >= 200 && status <= 299) return kOk;
  return kBadResponse;
}

}  // namespace tessel
