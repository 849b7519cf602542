// The provider over platform/wmi's objects, in process: its answers to the
// edge cases of the high-performance interface, as a table, and what a
// refresher hands out staying up to date.

#include "provider_harness.h"

#include <atlbase.h>
#include <atlcom.h>

#include <functional>
#include <string>

namespace {

using perftest::CollectingSink;
using perftest::ProviderTest;

// The module object of the tests' process: provider objects lock it.
BEGIN_OBJECT_MAP(TestObjectMap)
OBJECT_ENTRY(CLSID_QvxdsmHiPerfProvider, CQVXHiPerfProvider)
END_OBJECT_MAP()
CAtlDllModule g_TestModule({TestObjectMap, nullptr, nullptr, nullptr, 0, 0, nullptr});

// How many objects an enumerator lists, and their keys in order.
std::u16string EnumKeys(IWbemHiPerfEnum* perfEnum, ULONG* count) {
    // Forty places are more than the paths any row sets up, so one call lists everything and the
    // count tells the whole size.
    IWbemObjectAccess* objects[40] = {};
    *count = 0;
    // The check sits here so that callers who drop the returned string still learn that listing
    // succeeds, even on an enumerator with nothing in it.
    EXPECT_EQ(perfEnum->GetObjects(0, 40, objects, count), WBEM_S_NO_ERROR);
    std::u16string keys;
    for (ULONG i = 0; i < *count; ++i) {
        // The separator goes before each key but the first, so four paths give "0,1,2,3" and an
        // empty list gives "".
        keys += (i == 0 ? u"" : u",") + perftest::ProviderTest::Name(objects[i]);
        // GetObjects hands each object over with a reference for the caller, which is given back
        // once the key has been read.
        objects[i]->Release();
    }
    return keys;
}

// The rows below are plain lambdas, not members, so they reach the fixture only through its public
// helpers; the TEST_F bodies derive from it and use namespace_ directly.
class ProviderEdgeTest : public ProviderTest {
public:
    static std::u16string NameOf(IWbemClassObject* object) { return Read(object).name; }
};

// One row of the table. run gets a fixture whose SetUp has just finished, so each row starts with
// its own machine root, no provider, and the object id counter back at its first value.
struct EdgeCase {
    const char* name;
    std::function<void(ProviderEdgeTest&)> run;
};

// Each row sets its scene (the tests' driver answers 4 paths unless a row
// says otherwise) and checks the provider's answers.
const EdgeCase kEdgeCases[] = {
    {"PathCountZeroListsNothingAndStillCompletes",
     [](ProviderEdgeTest& t) {
         // Must come before NewProvider: initializing the provider is what asks the device for its
         // path count, and a later change would not be seen.
         t.Device().pathCount = 0;
         IWbemHiPerfProvider* provider = t.NewProvider();
         CollectingSink sink;
         char16_t cls[] = u"Win32_OstrelPerf";
         EXPECT_EQ(provider->QueryInstances(t.Namespace(), cls, 0, nullptr, &sink), WBEM_S_NO_ERROR);
         EXPECT_TRUE(sink.indicated.empty());
         // Completion is reported once even when nothing was indicated, since an asynchronous
         // consumer learns the end of the query from SetStatus alone.
         EXPECT_EQ(sink.statusCalls, 1);
         EXPECT_EQ(sink.statusFlags, WBEM_STATUS_COMPLETE);
         EXPECT_EQ(sink.statusResult, WBEM_S_NO_ERROR);
         IWbemRefresher* refresher = t.NewRefresher(provider);
         IWbemHiPerfEnum* perfEnum = t.NewEnum();
         long id = -1;
         EXPECT_EQ(provider->CreateRefreshableEnum(t.Namespace(), u"Win32_OstrelPerf", refresher, 0, nullptr,
                                                   perfEnum, &id),
                   WBEM_S_NO_ERROR);
         ULONG count = 99;
         EnumKeys(perfEnum, &count);
         EXPECT_EQ(count, 0u);
         perfEnum->Release();
         refresher->Release();
     }},
    {"ObjectIdsRunFromTenAcrossRefreshers",
     [](ProviderEdgeTest& t) {
         IWbemHiPerfProvider* provider = t.NewProvider();
         // Two refreshers of one provider draw ids from the same process-wide counter,
         // g_lNextRefreshableId. The second therefore goes on at 11 instead of starting again at
         // 10.
         IWbemRefresher* first = t.NewRefresher(provider);
         IWbemRefresher* second = t.NewRefresher(provider);
         IWbemObjectAccess* tmpl = t.Template(u"1");
         IWbemObjectAccess* a = nullptr;
         IWbemObjectAccess* b = nullptr;
         long idA = 0;
         long idB = 0;
         EXPECT_EQ(provider->CreateRefreshableObject(t.Namespace(), tmpl, first, 0, nullptr, &a, &idA),
                   WBEM_S_NO_ERROR);
         EXPECT_EQ(provider->CreateRefreshableObject(t.Namespace(), tmpl, second, 0, nullptr, &b, &idB),
                   WBEM_S_NO_ERROR);
         // Holds only because SetUp puts the counter back to PERF_FIRST_OBJECT_ID; without that
         // the ids would depend on which tests ran earlier in the process.
         EXPECT_EQ(idA, 10);
         EXPECT_EQ(idB, 11);
         EXPECT_NE(a, b); // each refresher hands out its own instance
         EXPECT_EQ(ProviderTest::Name(a), u"1");
         a->Release();
         b->Release();
         tmpl->Release();
         first->Release();
         second->Release();
     }},
    {"EnumeratorIdsAreFreeSlots",
     [](ProviderEdgeTest& t) {
         // An enumerator's id is the index of its slot in the refresher, 0 to 9, while object ids
         // start at 10. The ranges do not meet, so StopRefreshing can tell from the id alone which
         // kind is meant.
         IWbemHiPerfProvider* provider = t.NewProvider();
         IWbemRefresher* refresher = t.NewRefresher(provider);
         IWbemHiPerfEnum* enums[4];
         for (int i = 0; i < 3; ++i) {
             enums[i] = t.NewEnum();
             long id = -1;
             EXPECT_EQ(provider->CreateRefreshableEnum(t.Namespace(), u"Win32_OstrelPerf", refresher, 0,
                                                       nullptr, enums[i], &id),
                       WBEM_S_NO_ERROR);
             EXPECT_EQ(id, i);
         }
         ULONG count = 0;
         // The enumerator is filled when it is created: all four keys are there, in path order,
         // without a Refresh.
         EXPECT_EQ(EnumKeys(enums[0], &count), u"0,1,2,3");
         // Frees the middle slot and leaves 0 and 2 taken. The next enumerator must then get 1,
         // the lowest free slot, and not 3, the next one never used.
         EXPECT_EQ(provider->StopRefreshing(refresher, 1, 0), WBEM_S_NO_ERROR);
         enums[3] = t.NewEnum();
         long id = -1;
         EXPECT_EQ(provider->CreateRefreshableEnum(t.Namespace(), u"Win32_OstrelPerf", refresher, 0, nullptr,
                                                   enums[3], &id),
                   WBEM_S_NO_ERROR);
         EXPECT_EQ(id, 1);
         for (IWbemHiPerfEnum* e : enums)
             e->Release();
         refresher->Release();
     }},
    {"EleventhEnumeratorFails",
     [](ProviderEdgeTest& t) {
         IWbemHiPerfProvider* provider = t.NewProvider();
         IWbemRefresher* refresher = t.NewRefresher(provider);
         // Kept apart from the ten that fit, so that its contents can be looked at after it has
         // been refused.
         IWbemHiPerfEnum* perfEnum = t.NewEnum();
         for (int i = 0; i < 10; ++i) {
             IWbemHiPerfEnum* other = t.NewEnum();
             long id = -1;
             EXPECT_EQ(provider->CreateRefreshableEnum(t.Namespace(), u"Win32_OstrelPerf", refresher, 0,
                                                       nullptr, other, &id),
                       WBEM_S_NO_ERROR);
             // Gives up only the test's own reference. The slot in the refresher stays taken,
             // which is why the call after the loop finds none free.
             other->Release();
         }
         // No id is ever negative, so finding -7 afterwards shows that the refused call left the
         // output alone.
         long id = -7;
         EXPECT_EQ(provider->CreateRefreshableEnum(t.Namespace(), u"Win32_OstrelPerf", refresher, 0, nullptr,
                                                   perfEnum, &id),
                   WBEM_E_FAILED);
         EXPECT_EQ(id, -7);
         ULONG count = 9;
         EnumKeys(perfEnum, &count);
         EXPECT_EQ(count, 0u); // nothing was added to the one refused
         perfEnum->Release();
         refresher->Release();
     }},
    {"HundredAndTwentyNinthObjectIsOutOfMemory",
     [](ProviderEdgeTest& t) {
         IWbemHiPerfProvider* provider = t.NewProvider();
         IWbemRefresher* refresher = t.NewRefresher(provider);
         // One template serves all 128 calls. Asking again for the same path is not folded into
         // the earlier object: each call takes a place and a new id, 10 up to 137.
         IWbemObjectAccess* tmpl = t.Template(u"2");
         for (int i = 0; i < 128; ++i) {
             IWbemObjectAccess* object = nullptr;
             long id = 0;
             // ASSERT, because the object is used right after. Inside a lambda it returns from the
             // row only, and the fixture's TearDown still runs.
             ASSERT_EQ(
                 provider->CreateRefreshableObject(t.Namespace(), tmpl, refresher, 0, nullptr, &object, &id),
                 WBEM_S_NO_ERROR);
             EXPECT_EQ(id, 10 + i);
             object->Release();
         }
         IWbemObjectAccess* object = nullptr;
         long id = 0;
         EXPECT_EQ(
             provider->CreateRefreshableObject(t.Namespace(), tmpl, refresher, 0, nullptr, &object, &id),
             WBEM_E_OUT_OF_MEMORY);
         EXPECT_EQ(object, nullptr);
         EXPECT_EQ(g_lNextRefreshableId.load(), 10 + 128); // no id spent on the refusal
         tmpl->Release();
         refresher->Release();
     }},
    {"StopRefreshingTwiceAndEmptySlots",
     [](ProviderEdgeTest& t) {
         IWbemHiPerfProvider* provider = t.NewProvider();
         IWbemRefresher* refresher = t.NewRefresher(provider);
         IWbemObjectAccess* tmpl = t.Template(u"0");
         IWbemObjectAccess* object = nullptr;
         long id = 0;
         EXPECT_EQ(
             provider->CreateRefreshableObject(t.Namespace(), tmpl, refresher, 0, nullptr, &object, &id),
             WBEM_S_NO_ERROR);
         // The first stop empties the object's place, so the same id is unknown the second time.
         EXPECT_EQ(provider->StopRefreshing(refresher, id, 0), WBEM_S_NO_ERROR);
         EXPECT_EQ(provider->StopRefreshing(refresher, id, 0), WBEM_E_NOT_FOUND);
         // Being below 10, the id 3 is looked up among the enumerators, and an empty slot there
         // answers with a different status than an unknown object id does.
         EXPECT_EQ(provider->StopRefreshing(refresher, 3, 0), WBEM_E_FAILED); // an empty enumerator slot
         EXPECT_EQ(provider->StopRefreshing(refresher, -1, 0), WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(provider->StopRefreshing(nullptr, 10, 0), WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(ProviderTest::Name(object), u"0"); // the caller's reference stays good
         object->Release();
         tmpl->Release();
         refresher->Release();
     }},
    {"TemplateNamingNoInstanceIsNotFound",
     [](ProviderEdgeTest& t) {
         IWbemHiPerfProvider* provider = t.NewProvider();
         IWbemRefresher* refresher = t.NewRefresher(provider);
         // With four paths the valid keys are 0 to 3, so "4" is the first one past the end.
         // "99999999999" does not fit in 32 bits and must not wrap round to a valid path. "x" has
         // no digits and reads as 0, which does exist.
         for (const char16_t* name : {u"4", u"31", u"32", u"-1", u"99999999999", u"x"}) {
             IWbemObjectAccess* tmpl = t.Template(name);
             IWbemObjectAccess* object = nullptr;
             long id = -5;
             const HRESULT expected = name[0] == u'x' ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND; // "x" is path 0
             EXPECT_EQ(
                 provider->CreateRefreshableObject(t.Namespace(), tmpl, refresher, 0, nullptr, &object, &id),
                 expected);
             // A refusal gives neither an object nor an id, so the starting value -5 must still be
             // there.
             if (object != nullptr)
                 object->Release();
             else
                 EXPECT_EQ(id, -5);
             tmpl->Release();
         }
         refresher->Release();
     }},
    {"OtherClassNameStillListsThePaths",
     [](ProviderEdgeTest& t) {
         IWbemHiPerfProvider* provider = t.NewProvider();
         CollectingSink sink;
         // The class name has to be present but is not compared with the provider's own: a name
         // that was never defined gets the same four instances.
         char16_t cls[] = u"Win32_Something";
         EXPECT_EQ(provider->QueryInstances(t.Namespace(), cls, 0, nullptr, &sink), WBEM_S_NO_ERROR);
         // ASSERT, because the loop below indexes the list; a shorter one would be read past its
         // end.
         ASSERT_EQ(sink.indicated.size(), 4u);
         for (size_t i = 0; i < 4; ++i)
             EXPECT_EQ(ProviderEdgeTest::NameOf(sink.indicated[i]), std::u16string(1, u'0' + i));
         EXPECT_EQ(sink.statusFlags, WBEM_STATUS_COMPLETE);
     }},
    {"LastProviderReleasedThenANewCache",
     [](ProviderEdgeTest& t) {
         // Both providers stay alive in the fixture's list until DropProviders, and they share one
         // cache. That is why two opens are expected below and not four.
         t.NewProvider();
         t.NewProvider();
         // The collector opens the device on its own thread. Once a poll has been seen that open
         // has happened; counting earlier could find only the one for the path count.
         ASSERT_TRUE(t.Device().WaitForPolls(1));
         EXPECT_EQ(t.Device().Opens(), 2); // one cache: its path count and its collector
         t.DropProviders();
         EXPECT_EQ(CurrentCounterCache(), nullptr);
         EXPECT_TRUE(t.Device().WaitForClosed(2)); // the collector ended
         // Read after both handles are closed, when the old collector can no longer add to the
         // number. Any poll beyond it must come from the new cache.
         const int polls = t.Device().Polls();
         t.NewProvider();
         EXPECT_NE(CurrentCounterCache(), nullptr);
         ASSERT_TRUE(t.Device().WaitForPolls(polls + 1));
         // The new cache opens the device twice as the first did, so 2 + 2 = 4.
         EXPECT_EQ(t.Device().Opens(), 4);
     }},
    {"ClassWithoutACounterServesNothing",
     [](ProviderEdgeTest& t) {
         ostrelwmi::ClassDef definition = perftest::PerfClassDefinition();
         definition.properties.pop_back(); // no PendingServiceTime
         // Replaces the full class SetUp defined, and has to precede NewProvider, which looks at
         // the class while initializing. The namespace connected earlier is kept.
         t.Redefine(definition);
         // Initialization still reports success, which NewProvider checks; the missing property
         // shows only in the empty answers that follow.
         IWbemHiPerfProvider* provider = t.NewProvider();
         // SetUp stored 0, so the value shows that initialization never put a path count there.
         EXPECT_EQ(g_lPathCount.load(), 0);
         EXPECT_EQ(t.Device().Opens(), 0); // no thread, no path count
         CollectingSink sink;
         char16_t cls[] = u"Win32_OstrelPerf";
         EXPECT_EQ(provider->QueryInstances(t.Namespace(), cls, 0, nullptr, &sink), WBEM_S_NO_ERROR);
         EXPECT_TRUE(sink.indicated.empty());
     }},
    {"NullArgumentsAreRefused",
     [](ProviderEdgeTest& t) {
         IWbemHiPerfProvider* provider = t.NewProvider();
         IWbemProviderInit* init = nullptr;
         ASSERT_EQ(provider->QueryInterface(IID_IWbemProviderInit, reinterpret_cast<void**>(&init)), S_OK);
         perftest::InitSink initSink;
         char16_t ns[] = u"root\\cimv2";
         // Each call in this row leaves out one required argument and passes the others valid, so
         // the refusal can only be due to that one.
         EXPECT_EQ(init->Initialize(nullptr, 0, nullptr, nullptr, t.Namespace(), nullptr, &initSink),
                   WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(init->Initialize(nullptr, 0, ns, nullptr, nullptr, nullptr, &initSink),
                   WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(init->Initialize(nullptr, 0, ns, nullptr, t.Namespace(), nullptr, nullptr),
                   WBEM_E_INVALID_PARAMETER);
         // The sink starts at -1 and still holds it: a refused Initialize answers through its
         // return value and does not call SetStatus.
         EXPECT_EQ(initSink.status, -1);
         init->Release();
         CollectingSink sink;
         char16_t cls[] = u"Win32_OstrelPerf";
         EXPECT_EQ(provider->QueryInstances(nullptr, cls, 0, nullptr, &sink), WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(provider->QueryInstances(t.Namespace(), nullptr, 0, nullptr, &sink),
                   WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(provider->QueryInstances(t.Namespace(), cls, 0, nullptr, nullptr),
                   WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(sink.statusCalls, 0);
         IWbemRefresher* refresher = nullptr;
         EXPECT_EQ(provider->CreateRefresher(nullptr, 0, &refresher), WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(provider->CreateRefresher(t.Namespace(), 0, nullptr), WBEM_E_INVALID_PARAMETER);
         // From here on a real refresher and template are needed, so that the calls below fail for
         // the null argument under test and not for these.
         refresher = t.NewRefresher(provider);
         IWbemObjectAccess* tmpl = t.Template(u"0");
         IWbemObjectAccess* object = nullptr;
         long id = 0;
         EXPECT_EQ(provider->CreateRefreshableObject(nullptr, tmpl, refresher, 0, nullptr, &object, &id),
                   WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(
             provider->CreateRefreshableObject(t.Namespace(), nullptr, refresher, 0, nullptr, &object, &id),
             WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(provider->CreateRefreshableObject(t.Namespace(), tmpl, nullptr, 0, nullptr, &object, &id),
                   WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(provider->CreateRefreshableEnum(t.Namespace(), u"Win32_OstrelPerf", refresher, 0, nullptr,
                                                   nullptr, &id),
                   WBEM_E_INVALID_PARAMETER);
         // A count of 1 promises an array, so null is refused. With a count of 0 the array is
         // never looked at, and the next call succeeds with the same null.
         EXPECT_EQ(provider->GetObjects(t.Namespace(), 1, nullptr, 0, nullptr), WBEM_E_INVALID_PARAMETER);
         EXPECT_EQ(provider->GetObjects(t.Namespace(), 0, nullptr, 0, nullptr), WBEM_S_NO_ERROR);
         tmpl->Release();
         refresher->Release();
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EdgeCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ProviderEdgeCaseTest : public ProviderEdgeTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ProviderEdgeCaseTest, Answers) {
    GetParam().run(*this);
}

// The row's name becomes the end of the test's name, so it must be unique in the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProviderEdgeCaseTest, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// What a refresher hands out, objects and enumerators alike, is its own
// instances: one Refresh brings them all to the latest poll.
TEST_F(ProviderEdgeTest, RefreshUpdatesObjectsAndEnumeratorsHandedOut) {
    IWbemHiPerfProvider* provider = NewProvider();
    // Lets the collector fill the slots first; an object made before any poll would have no
    // counters to compare with.
    Settle();
    IWbemRefresher* refresher = NewRefresher(provider);
    IWbemObjectAccess* tmpl = Template(u"3");
    IWbemObjectAccess* object = nullptr;
    long id = 0;
    ASSERT_EQ(provider->CreateRefreshableObject(namespace_, tmpl, refresher, 0, nullptr, &object, &id),
              WBEM_S_NO_ERROR);
    IWbemHiPerfEnum* perfEnum = NewEnum();
    ASSERT_EQ(provider->CreateRefreshableEnum(namespace_, u"Win32_OstrelPerf", refresher, 0, nullptr,
                                              perfEnum, &id),
              WBEM_S_NO_ERROR);
    const Values before = Read(object);
    EXPECT_EQ(before.name, u"3");
    // The fake device gives path i in poll n the value n * 100 + i, so poll 5 gives path 3 the
    // value 503. The remainder by 100 names the path and the quotient names the poll.
    EXPECT_EQ(before.counters[0] % 100, 3u); // filled from slot 3 when made

    // At least four more polls go by, so the slots have certainly moved on, and an unchanged
    // object shows that it is a copy and not a view of them.
    Settle();
    Settle();
    EXPECT_EQ(Read(object).counters[0], before.counters[0]); // nothing moves without a Refresh
    ASSERT_EQ(refresher->Refresh(0), WBEM_S_NO_ERROR);
    const Values after = Read(object);
    // A later poll has a higher number, so the value grows by at least 100.
    EXPECT_GT(after.counters[0], before.counters[0]);
    for (unsigned long long counter : after.counters)
        EXPECT_EQ(counter, after.counters[0]); // one poll in all six

    IWbemObjectAccess* listed[4] = {};
    ULONG count = 0;
    ASSERT_EQ(perfEnum->GetObjects(0, 4, listed, &count), WBEM_S_NO_ERROR);
    ASSERT_EQ(count, 4u);
    // Within one refresher, path 3 is a single instance shared by the object and the enumerator.
    // Two refreshers, as a row above shows, each have their own.
    EXPECT_EQ(listed[3], object); // the same instance
    for (ULONG i = 0; i < count; ++i) {
        const Values v = Read(listed[i]);
        EXPECT_EQ(v.name, std::u16string(1, u'0' + i));
        // Path 0 with 900 and path 3 with 903 both divide to 9, so equal quotients mean the
        // Refresh took all four paths from one poll.
        EXPECT_EQ(v.counters[0] / 100, after.counters[0] / 100) << i; // the same poll
        listed[i]->Release();
    }

    // GetObjects fills what it is given from the same slots.
    IWbemObjectAccess* given[1] = {Template(u"2")};
    // No refresher is involved: the key already set in the given object picks the slot, and the
    // counters are written into that same object. Only the path is checked, as the collector may
    // have polled again since the Refresh.
    EXPECT_EQ(provider->GetObjects(namespace_, 1, given, 0, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Read(given[0]).counters[5] % 100, 2u);
    given[0]->Release();

    perfEnum->Release();
    object->Release();
    tmpl->Release();
    refresher->Release();
}

TEST_F(ProviderEdgeTest, KeyOutsideTheSlotsGetsNotFoundAndNothingWritten) {
    IWbemHiPerfProvider* provider = NewProvider();
    Settle();
    // 4294967296 is 2 to the power 32. Cut to 32 bits it would become 0, a valid path, so its
    // refusal shows that the range is checked before any narrowing.
    for (const char16_t* name : {u"32", u"-1", u"4294967296"}) {
        IWbemObjectAccess* given[1] = {Template(name)};
        EXPECT_EQ(provider->GetObjects(namespace_, 1, given, 0, nullptr), WBEM_E_NOT_FOUND);
        VARIANT v;
        VariantInit(&v);
        // Read through Get, because its VARIANT tells a property that was never set from one set
        // to 0, which a plain number could not.
        EXPECT_EQ(given[0]->Get(u"ReadCount", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
        EXPECT_EQ(v.vt, VT_NULL); // never written
        VariantClear(&v);
        given[0]->Release();
    }
}

} // namespace
