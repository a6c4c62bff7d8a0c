#pragma once
// The request and reply records of the patch-management routes, and their decoders.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/internal/pmupdates/model/model.h"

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
  static constexpr auto list =
      std::make_tuple(F("Type", &I::Type), F("Guid", &I::GuID), F("Vendor", &I::Vendor), F("Product", &I::Product),
                      F("Version", &I::Version), F("Language", &I::Language), F("Platform", &I::Platform));
};
template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::UpdateInstallReportItemDTO> {
  using I = sentrel::pmupdates::UpdateInstallReportItemDTO;
  static constexpr auto list = std::make_tuple(F("UpdateItem", &I::Item), F("Status", &I::Status));
};
template <>
struct sentrel::jsonx::Fields<sentrel::pmupdates::UpdateInstallReportDTO> {
  using D = sentrel::pmupdates::UpdateInstallReportDTO;
  static constexpr auto list = std::make_tuple(F("Id", &D::ID), F("ReportDate", &D::ReportDate), F("Items", &D::Items));
};
