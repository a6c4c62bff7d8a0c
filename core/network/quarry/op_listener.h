// The operation listener: tells the storage service when a backup or restore operation begins
// and succeeds, and sends it a system-information document.
#pragma once

#include <json/value.h>

#include "standin/quarry_client/quarry_client.h"

namespace Stats {

class OpListener {
 public:
  virtual void BackupDiskBegin() = 0;
  virtual void BackupFilesBegin() = 0;
  virtual void RestoreDiskBegin() = 0;
  virtual void RestoreFilesBegin() = 0;
  virtual void RestoreFilesFromDiskBegin() = 0;
  virtual void RestoreAppFromDiskBegin() = 0;
  virtual void Succeeded() = 0;
  // Throws Common::Error when the document cannot be sent.
  virtual void SysInfo(const Json::Value& value) = 0;
  virtual ~OpListener() = default;
};

}  // namespace Stats

namespace Quarry {

enum quarry_metric_op {
  BackupDiskBegin = 1,
  BackupFilesBegin = 2,
  RestoreDiskBegin = 0x101,
  RestoreFilesBegin = 0x102,
  RestoreFilesFromDiskBegin = 0x103,
  RestoreAppFromDiskBegin = 0x104,
};

class QuarryOpListener : public Stats::OpListener {
 public:
  // The handle is not owned; every notice runs under a time-out of timeoutMs.
  void Init(pylon_process* process, quarry_client* handle, unsigned timeoutMs);

  void BackupDiskBegin() override { DoBegin(quarry_metric_op::BackupDiskBegin); }
  void BackupFilesBegin() override { DoBegin(quarry_metric_op::BackupFilesBegin); }
  void RestoreDiskBegin() override { DoBegin(quarry_metric_op::RestoreDiskBegin); }
  void RestoreFilesBegin() override { DoBegin(quarry_metric_op::RestoreFilesBegin); }
  void RestoreFilesFromDiskBegin() override { DoBegin(quarry_metric_op::RestoreFilesFromDiskBegin); }
  void RestoreAppFromDiskBegin() override { DoBegin(quarry_metric_op::RestoreAppFromDiskBegin); }
  void Succeeded() override { DoSucceeded(); }
  void SysInfo(const Json::Value& value) override { DoSysInfo(value); }

 private:
  void Check() const;
  void DoBegin(int code);
  void DoSucceeded();
  void DoSysInfo(const Json::Value& value);

  pylon_process* process_ = nullptr;
  quarry_client* handle_ = nullptr;
  bool operationBegun_ = false;
  unsigned timeoutMs_ = 0;
};

}  // namespace Quarry
