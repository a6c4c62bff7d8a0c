#pragma once
// The patch-management routes: available updates after a scan, the approved updates, install
// reports pushed by local components; approval, install reports and stored updates for the
// user interface.

#include <memory>
#include <string_view>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/router.h"
#include "sentrel/internal/pmupdates/controller.h"
#include "sentrel/internal/pmupdates/model/dto.h"

namespace sentrel::pmupdates {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Controller> c) : updatesController_(std::move(c)) {}
  void PostAvailablePatches(http::ResponseWriter& w, http::Request& r);
  void GetApprovedUpdates(http::ResponseWriter& w, http::Request& r);
  void PostUpdatesInstallReport(http::ResponseWriter& w, http::Request& r);
  void PatchUserApprovalStatus(http::ResponseWriter& w, http::Request& r);
  void GetUpdateInstallReports(http::ResponseWriter& w, http::Request& r);
  void GetUpdates(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<Controller> updatesController_;
};

class Manager {
 public:
  static Result<std::shared_ptr<Manager>> NewManager(http::Router& router, std::shared_ptr<Controller> controller);

 private:
  http::Router* router_ = nullptr;
  std::shared_ptr<Controller> updatesController_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace sentrel::pmupdates
