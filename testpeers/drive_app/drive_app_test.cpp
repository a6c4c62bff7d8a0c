/*
 * Checks App::Listing on a small tree built in a temporary folder, for the root, a subfolder, a
 * file and identifiers that must name nothing; the app is never started, so the answers come from
 * the fixture alone.
 */
#include "testpeers/drive_app/drive_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "standin/xpc/testing/temp_folder.h"

namespace {

TEST(DriveAppListing, AnswersFromTheFixtureAndNeverFromOutsideIt) {
  XpcTest::TempFolder dir;
  std::filesystem::create_directories(dir / "fixture/a");
  std::ofstream(dir / "fixture/a/f.bin") << "abc";
  // This file lies beside the fixture, so ../secret leads to something that exists and a refusal
  // cannot be put down to a missing file.
  std::ofstream(dir / "secret") << "s";
  DriveApp::App app({.fixture = dir / "fixture"}, nullptr);
  auto root = app.Listing("NSFileProviderRootContainerItemIdentifier");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ(root->at(0).AsDictionary().at("id").AsText(), "a");
  EXPECT_EQ(root->at(0).AsDictionary().at("parentId").AsText(), "NSFileProviderRootContainerItemIdentifier");
  EXPECT_TRUE(root->at(0).AsDictionary().at("isFolder").AsBool());
  auto a = app.Listing("a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(a->at(0).AsDictionary().at("id").AsText(), "a/f.bin");
  // The size is the 3 bytes of abc.
  EXPECT_EQ(a->at(0).AsDictionary().at("size").AsInt(), 3);
  // A file has an empty listing of its own.
  EXPECT_EQ(app.Listing("a/f.bin"), Xpc::Value::Array{});
  for (const char* outside : {"../secret", "a/../../secret", "/etc", "a//f.bin", ".", "", "a/", "missing"})
    EXPECT_FALSE(app.Listing(outside)) << outside;
}

}  // namespace
