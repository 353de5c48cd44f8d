// Salt draws from a random device that is missing or runs dry: status 13,
// nothing printed, the stream closed whenever it was opened, and the store
// operation that asked for the salt leaves everything as it was.
#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fault_support.h"
#include "support/session.h"

namespace {

// How a case's /dev/urandom behaves.
struct Device {
  const char *label;
  bool missing;        // the open fails
  std::string content; // else the bytes that the device yields
};

// A device whose open succeeds stands in a file of the scratch directory.
void install(const Device &device, const ScratchDir &scratch) {
  fault::reset();
  if (device.missing) {
    fault::urandom_missing();
    return;
  }
  const auto path = scratch / device.label;
  write_file(path, device.content);
  fault::urandom_from(path.string());
}

const std::vector<Device> FAILING_DEVICES = {
    {"missing", true, ""},
    {"empty", false, ""},
    {"two bytes", false, std::string("\x5a\x01", 2)},
    {"three bytes", false, std::string("\x5a\x01\x02", 3)},
};

TEST_F(FaultTest, GenerateSaltStatusAndStream) {
  struct Case {
    const char *label;
    bool missing;
    std::string content;
    int status;
    int closes;
  };
  const Case cases[] = {
      {"missing", true, "", ZEV_NO_SALT, 0},
      {"empty", false, "", ZEV_NO_SALT, 1},
      {"two bytes", false, std::string("\x5a\x01", 2), ZEV_NO_SALT, 1},
      {"three bytes", false, std::string("\x5a\x01\x02", 3), ZEV_NO_SALT, 1},
      {"four bytes", false, std::string("\x00\x9a\xff\x10", 4), ZEV_OK, 1},
      {"five bytes", false, std::string("\x00\x9a\xff\x10\x77", 5), ZEV_OK, 1},
  };
  ScratchDir scratch;
  for (const Case &c : cases) {
    install({c.label, c.missing, c.content}, scratch);
    std::array<uint8_t, ZEV_SALT_SIZE> salt = {0xde, 0xad, 0xbe, 0xef};
    int status = -1;
    const Output output = capture([&] { status = zev_generate_salt(salt.data()); });
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(fault::urandom_opens(), 1) << c.label;
    EXPECT_EQ(fault::urandom_closes(), c.closes) << c.label;
    EXPECT_EQ(fault::open_streams(), 0) << c.label;
    EXPECT_EQ(output.out, "") << c.label;
    EXPECT_EQ(output.err, "") << c.label;
    if (c.missing) {
      EXPECT_EQ(salt, (std::array<uint8_t, ZEV_SALT_SIZE>{0xde, 0xad, 0xbe, 0xef})) << c.label;
    }
    if (c.status == ZEV_OK) {
      EXPECT_EQ(std::string(salt.begin(), salt.end()), c.content.substr(0, 4)) << c.label;
    }
  }
}

TEST_F(FaultTest, GenerateSaltFromTheRealDevice) {
  std::array<uint8_t, ZEV_SALT_SIZE> salt{};
  EXPECT_EQ(zev_generate_salt(salt.data()), ZEV_OK);
  EXPECT_EQ(fault::urandom_opens(), 1);
  EXPECT_EQ(fault::urandom_closes(), 1);
}

TEST_F(FaultTest, InitWithoutSaltLeavesNoStore) {
  ScratchDir scratch;
  for (const Device &device : FAILING_DEVICES) {
    install(device, scratch);
    zev_data *store = nullptr;
    int status = 0;
    const Output output =
        capture([&] { status = zev_init("store.zev", ZEV_FIXTURE_PASSWORD, &store); });
    EXPECT_EQ(status, ZEV_NO_SALT) << device.label;
    EXPECT_EQ(store, nullptr) << device.label;
    EXPECT_EQ(output.out, "") << device.label;
    EXPECT_EQ(output.err, "") << device.label;
    EXPECT_EQ(fault::open_streams(), 0) << device.label;
    EXPECT_FALSE(leaks_found()) << device.label;
  }
}

class SaltFaultOnStore : public FaultTest {
protected:
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_EQ(zev_open(fixture("good.zev").c_str(), ZEV_FIXTURE_PASSWORD, &store_), ZEV_OK);
  }
  void TearDown() override {
    if (store_ != nullptr) {
      zev_free(store_);
    }
    EXPECT_FALSE(leaks_found());
    FaultTest::TearDown();
  }
  zev_data *store_ = nullptr;
  ScratchDir scratch_;
};

TEST_F(SaltFaultOnStore, AddLeavesTheStoreUnchanged) {
  const std::vector<Entry> before = entries(store_);
  for (const Device &device : FAILING_DEVICES) {
    install(device, scratch_);
    int status = 0;
    const Output output = capture([&] { status = zev_add(store_, "dave", "Dav3Word"); });
    EXPECT_EQ(status, ZEV_NO_SALT) << device.label;
    EXPECT_EQ(output.out, "") << device.label;
    EXPECT_EQ(output.err, "") << device.label;
    EXPECT_EQ(entries(store_), before) << device.label;
    EXPECT_EQ(fault::open_streams(), 0) << device.label;
  }
}

TEST_F(SaltFaultOnStore, UpdateLeavesTheEntryUnchanged) {
  const std::vector<Entry> before = entries(store_);
  for (const char *user : {"admin", "carol"}) {
    for (const Device &device : FAILING_DEVICES) {
      install(device, scratch_);
      int status = 0;
      const Output output = capture([&] { status = zev_update(store_, user, "N3wWord"); });
      EXPECT_EQ(status, ZEV_NO_SALT) << user << ", " << device.label;
      EXPECT_EQ(output.out, "") << user << ", " << device.label;
      EXPECT_EQ(output.err, "") << user << ", " << device.label;
      EXPECT_EQ(entries(store_), before) << user << ", " << device.label;
      EXPECT_EQ(fault::open_streams(), 0) << user << ", " << device.label;
    }
  }
  fault::reset();
  EXPECT_EQ(zev_match(store_, "admin", ZEV_FIXTURE_PASSWORD), 0);
  EXPECT_EQ(zev_match(store_, "carol", "Car0lWord"), 0);
}

} // namespace
