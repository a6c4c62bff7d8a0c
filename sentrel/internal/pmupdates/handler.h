#pragma once
// The patch-management routes: available updates after a scan, the approved updates, install
// reports pushed by local components; approval, install reports and stored updates for the
// user interface.

#include <memory>
#include <string_view>

#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/http/router/router.h"
#include "sentrel/internal/pmupdates/controller.h"

namespace sentrel::pmupdates {

struct PostAvailablePatchesRequest {
  std::vector<Update> Updates;
};
struct IDsRequest {
  std::vector<std::uint64_t> IDs;
};
struct UpdateItem {
  std::string Type, GuID, Vendor, Product, Version, Language, Platform;
};
struct UpdateInstallReportItemDTO {
  UpdateItem Item;
  InstallStatus Status;
};
struct UpdateInstallReportDTO {
  std::uint64_t ID = 0;
  clock::Time ReportDate;
  std::vector<UpdateInstallReportItemDTO> Items;

  // The received id and date are dropped: the report is stored under a new id and the time of
  // storing.
  UpdateInstallReport ToUpdateInstallReport() const;
};

// The push bodies as the routes read them.
Result<PostAvailablePatchesRequest> DecodeAvailablePatches(std::string_view body);
Result<IDsRequest> DecodeIDs(std::string_view body);
Result<UpdateInstallReportDTO> DecodeInstallReport(std::string_view body);
// The install-report list reply ([] when there is none).
std::string ReportsJSON(const std::vector<UpdateInstallReport>& reports);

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

template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::PostAvailablePatchesRequest> {
  static constexpr auto list = std::make_tuple(F("Items", &sentrel::pmupdates::PostAvailablePatchesRequest::Updates));
};
template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::IDsRequest> {
  static constexpr auto list = std::make_tuple(F("ids", &sentrel::pmupdates::IDsRequest::IDs));
};
template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::UpdateItem> {
  using I = sentrel::pmupdates::UpdateItem;
  static constexpr auto list = std::make_tuple(F("Type", &I::Type), F("Guid", &I::GuID), F("Vendor", &I::Vendor),
                                               F("Product", &I::Product), F("Version", &I::Version),
                                               F("Language", &I::Language), F("Platform", &I::Platform));
};
template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::UpdateInstallReportItemDTO> {
  using I = sentrel::pmupdates::UpdateInstallReportItemDTO;
  static constexpr auto list = std::make_tuple(F("UpdateItem", &I::Item), F("Status", &I::Status));
};
template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::UpdateInstallReportDTO> {
  using D = sentrel::pmupdates::UpdateInstallReportDTO;
  static constexpr auto list =
      std::make_tuple(F("Id", &D::ID), F("ReportDate", &D::ReportDate), F("Items", &D::Items));
};
