/*
 * Tests Storage<Traits>, which keeps two indexes. The first maps a key to an owning shared
 * pointer, used by store, find by key, and remove. The second is a one-to-one link between an
 * entity and an integer identifier, used by link, unlink, find by identifier, and identifier.
 * remove drops only the key entry, while clear empties both indexes. elements walks entries in key
 * order and returns those a filter accepts.
 */
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "W4Storage.h"

namespace {

struct Entity {
    std::string name;
};

// Supplies the key, value, raw pointer, shared pointer and identifier types. Lookup by key returns
// the shared pointer, lookup by identifier returns the raw pointer.
struct Traits {
    typedef std::string key;
    typedef Entity value;
    typedef Entity* pointer;
    typedef boost::shared_ptr<Entity> shared;
    typedef int identifier;
};

typedef W4::Storage<Traits> Storage;
typedef boost::shared_ptr<Entity> EntityPtr;

EntityPtr entity(const std::string& name) {
    return boost::make_shared<Entity>(Entity{name});
}

std::vector<std::string> names(const std::vector<EntityPtr>& entities) {
    std::vector<std::string> result;
    for (const auto& e : entities)
        result.push_back(e->name);
    return result;
}

// Each test gets a fresh storage and two fresh entities.
class StorageTest : public ::testing::Test {
protected:
    Storage storage;
    EntityPtr a = entity("a");
    EntityPtr b = entity("b");
};

// On an empty storage, lookup by key gives an empty shared pointer, lookup by identifier gives
// nullptr, and identifier gives an empty result.
TEST_F(StorageTest, EmptyStorageFindsNothing) {
    EXPECT_FALSE(storage.find(std::string("a")));
    EXPECT_EQ(storage.find(1), nullptr);
    EXPECT_FALSE(storage.identifier(*a));
}

TEST_F(StorageTest, StoredAndLinkedEntitiesAreFoundBothWays) {
    storage.store("a", a);
    ASSERT_TRUE(storage.link(*a, 10));
    EXPECT_EQ(storage.find(std::string("a")), a);
    EXPECT_EQ(storage.find(10), a.get());
    EXPECT_EQ(storage.identifier(*a), 10);
}

// After a.reset() the storage holds the last reference, so replacing it under "k" frees the first
// entity.
TEST_F(StorageTest, StoringUnderAPresentKeyReplacesAndReleasesTheEntity) {
    boost::weak_ptr<Entity> first = a;
    storage.store("k", a);
    a.reset();
    storage.store("k", b);
    EXPECT_EQ(storage.find(std::string("k")), b);
    EXPECT_TRUE(first.expired());
}

// Linking fails if the entity is already linked or the identifier is taken, even for an identical
// pair, and the first link stays in place.
TEST_F(StorageTest, LinkConflictsAreRefused) {
    ASSERT_TRUE(storage.link(*a, 1));
    EXPECT_FALSE(storage.link(*a, 2));  // entity already linked elsewhere
    EXPECT_FALSE(storage.link(*b, 1));  // identifier already taken
    EXPECT_FALSE(storage.link(*a, 1));  // same pair again
    EXPECT_EQ(storage.identifier(*a), 1);
    EXPECT_EQ(storage.find(1), a.get());
    EXPECT_EQ(storage.find(2), nullptr);
    EXPECT_FALSE(storage.identifier(*b));
}

TEST_F(StorageTest, UnlinkFreesTheIdentifier) {
    EXPECT_FALSE(storage.unlink(*a));
    ASSERT_TRUE(storage.link(*a, 1));
    EXPECT_TRUE(storage.unlink(*a));
    EXPECT_FALSE(storage.identifier(*a));
    EXPECT_EQ(storage.find(1), nullptr);
    EXPECT_TRUE(storage.link(*b, 1));
    EXPECT_EQ(storage.find(1), b.get());
}

// Removing an absent key does nothing. The link survives removal, and find(1) is valid here only
// because the fixture still holds a.
TEST_F(StorageTest, RemoveLeavesTheLink) {
    storage.remove("absent");
    storage.store("a", a);
    storage.link(*a, 1);
    storage.remove("a");
    EXPECT_FALSE(storage.find(std::string("a")));
    EXPECT_EQ(storage.find(1), a.get());
}

// Entries are visited in key order, "a" before "b", even though "b" was stored first. Only
// entities the filter accepts are returned.
TEST_F(StorageTest, ElementsVisitsEveryEntityInKeyOrder) {
    storage.store("b", b);
    storage.store("a", a);
    std::vector<std::string> visited;
    const auto none = storage.elements([&](const EntityPtr& e) {
        visited.push_back(e->name);
        return false;
    });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(storage.elements([](const EntityPtr&) { return true; })),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(storage.elements([](const EntityPtr& e) { return e->name == "b"; })),
              (std::vector<std::string>{"b"}));
}

// The filter may change the link table during the walk. In key order a gets 1 and b gets 2.
TEST_F(StorageTest, FilterMayLinkWhileWalking) {
    storage.store("a", a);
    storage.store("b", b);
    int next = 1;
    storage.elements([&](const EntityPtr& e) { return storage.link(*e, next++); });
    EXPECT_EQ(storage.find(2), b.get());
}

// The empty filter is only called when there is an element, so an empty storage returns nothing
// without throwing.
TEST_F(StorageTest, EmptyFilterRaisesBadFunctionCall) {
    EXPECT_TRUE(storage.elements(nullptr).empty());
    storage.store("a", a);
    EXPECT_THROW(storage.elements(nullptr), std::bad_function_call);
}

TEST_F(StorageTest, ClearEmptiesBothContainersAndReleasesEntities) {
    boost::weak_ptr<Entity> held = a;
    storage.store("a", a);
    storage.link(*a, 1);
    a.reset();
    storage.clear();
    EXPECT_TRUE(held.expired());
    EXPECT_FALSE(storage.find(std::string("a")));
    EXPECT_EQ(storage.find(1), nullptr);
    int calls = 0;
    storage.elements([&](const EntityPtr&) { return ++calls > 0; });
    EXPECT_EQ(calls, 0);
    // After clear, identifier 1 is free again.
    EXPECT_TRUE(storage.link(*b, 1));
}

// The storage destructor releases its reference, which here is the last one, so the entity is
// freed.
TEST(StorageLifetimeTest, DestroyingTheStorageReleasesEntities) {
    boost::weak_ptr<Entity> held;
    {
        Storage storage;
        auto e = entity("e");
        held = e;
        storage.store("e", e);
    }
    EXPECT_TRUE(held.expired());
}

} // namespace
