// The push bodies of vulnerability assessment and patch management (assessment report,
// available updates, install report, approval ids) and the replies written from what they read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/internal/pmupdates/model/dto.h"
#include "sentrel/internal/vulnerability/model.h"

using namespace sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = vulnerability::DecodeAgentReport(in)) {
    vulnerability::Report rep;
    vulnerability::ReportEvents ev;
    for (const auto& p : r->Items) {
      vulnerability::Product out{0, p.ProductName, p.ProductVersion, p.Vendor, {}};
      // Ids and scores arrive as two separate lists, paired here by index up to the shorter one:
      // three ids with two scores give two pairs, and the third id is dropped. Without the second
      // bound a short score list would be read past its end.
      for (std::size_t i = 0; i < p.CVEList.size() && i < p.CVSSScore.size(); ++i) {
        out.CVEList.push_back({p.CVEList[i], p.CVSSScore[i], 0});
        // One event is made per pair, so a product with no pairs still joins the report but adds
        // no event.
        ev.Items.push_back({"added", p.ProductName, p.ProductVersion, p.Vendor, p.CVEList[i], p.CVSSScore[i]});
      }
      rep.Items.push_back(std::move(out));
    }
    (void)vulnerability::ReportJSON(rep);
    std::string json;
    vulnerability::AppendEventsJSON(json, ev);
  }

  if (auto r = pmupdates::DecodeAvailablePatches(in)) {
    // Taken by reference, so whatever fillCVE changes in an update is still there when ListJSON
    // reads the list.
    for (auto& u : r->Updates) {
      pmupdates::fillCVE(u);
      (void)pmupdates::Describe(u);
    }
    (void)pmupdates::Dump(pmupdates::ListJSON(r->Updates));
  }
  if (auto r = pmupdates::DecodeInstallReport(in)) {
    pmupdates::UpdateInstallReport rep = r->ToUpdateInstallReport();
    (void)pmupdates::ReportsJSON({rep});
  }
  if (auto r = pmupdates::DecodeIDs(in)) (void)r->IDs.size();
  (void)pmupdates::parseCVEList(in);
  return 0;
}
