/*
 * Tests a map that creates a service on first request and then shares it. Callers pass an id and a
 * one-time factory; the map runs the factory if nothing is stored under the id, and keeps a result
 * that is not null. The last test has eight threads race for one service whose factory asks the
 * same map for another.
 */
#include "mirava_base/core/shared_service_map.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

struct FakeService : RegistryService {
  explicit FakeService(std::shared_ptr<RegistryService> dependency = nullptr)
      : dependency(std::move(dependency)) {}
  std::shared_ptr<RegistryService> dependency;
};

TEST(SharedServiceMapTest, FirstUserCreatesAndLaterUsersShare) {
  SharedServiceMap map;
  int made = 0;
  // Makes a new factory for each call, as a once-callback can run only one time.
  auto factory = [&made] {
    return base::BindOnce(
        [](int* made) -> std::shared_ptr<RegistryService> {
          ++*made;
          return std::make_shared<FakeService>();
        },
        &made);
  };
  EXPECT_EQ(map.Get(kAudioIOServiceId), nullptr);
  const auto first = map.GetOrCreate(kAudioIOServiceId, factory());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(map.GetOrCreate(kAudioIOServiceId, factory()), first);
  // Even an empty factory will do here, since the stored service is returned without running it.
  EXPECT_EQ(map.GetOrCreate(kAudioIOServiceId, SharedServiceMap::Factory()), first);
  EXPECT_EQ(map.Get(kAudioIOServiceId), first);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(&GetSharedServiceMap(), &GetSharedServiceMap());
}

TEST(SharedServiceMapTest, FailedCreationIsNotStored) {
  SharedServiceMap map;
  EXPECT_EQ(
      map.GetOrCreate(kBackgroundMusicServiceId,
                      base::BindOnce([]() -> std::shared_ptr<RegistryService> { return nullptr; })),
      nullptr);
  // The same id works on a second try, so the null result did not occupy its place.
  EXPECT_NE(map.GetOrCreate(kBackgroundMusicServiceId,
                            base::BindOnce([]() -> std::shared_ptr<RegistryService> {
                              return std::make_shared<FakeService>();
                            })),
            nullptr);
}

TEST(SharedServiceMapTest, FactoryMayAskForAnotherServiceAndRunsOnceAcrossThreads) {
  SharedServiceMap map;
  std::atomic<int> created{0};
  auto make_device = [&created]() -> std::shared_ptr<RegistryService> {
    ++created;
    return std::make_shared<FakeService>();
  };
  // Calls back into the map while the outer creation is still under way; a plain lock held across
  // the factory would deadlock here.
  auto make_io = [&map, &created, make_device]() -> std::shared_ptr<RegistryService> {
    ++created;
    // The I/O service needs the device service.
    return std::make_shared<FakeService>(
        map.GetOrCreate(kAudioDeviceServiceId, base::BindOnce(make_device)));
  };

  // Sized up front, so each thread writes its own element without a lock; the elements are read
  // after the joins.
  std::vector<std::shared_ptr<RegistryService>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = map.GetOrCreate(kAudioIOServiceId, base::BindOnce(make_io)); });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (const auto& service : seen)
    EXPECT_EQ(service, seen[0]);
  // One I/O service and one device service, however many threads asked.
  EXPECT_EQ(created.load(), 2);
  EXPECT_EQ(static_cast<FakeService*>(seen[0].get())->dependency, map.Get(kAudioDeviceServiceId));
}

}  // namespace
}  // namespace mirava
