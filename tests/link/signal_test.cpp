#include <gtest/gtest.h>

#include "corvane/link/signal.hpp"

namespace corvane::link {
namespace {

using namespace std::string_view_literals;

std::string text_of(const Signal& signal) { return signal_to_value(signal).dump(); }

Hello sample_hello() {
    Hello h;
    h.id = "aa";
    h.name = "Office PC";
    h.nonce = "bb";
    h.ts = 1700000000123;
    h.sig = "cc";
    return h;
}

TEST(Signal, WritesCompactTextWithSortedKeys) {
    auto pairing = sample_hello();
    pairing.pair = "dd";
    pairing.resume = true;
    auto odd_name = sample_hello();
    odd_name.name = "a\"b\\c\x01\n\x7f\u00e9";

    struct Case {
        const char* what;
        Signal signal;
        const char* text;
    };
    const Case cases[] = {
        {"a hello without proof or resume leaves both out", sample_hello(),
         R"({"id":"aa","k":"hello","name":"Office PC","nonce":"bb","sig":"cc","ts":1700000000123,"v":1})"},
        {"a pairing, resuming hello has both", pairing,
         R"({"id":"aa","k":"hello","name":"Office PC","nonce":"bb","pair":"dd","resume":true,"sig":"cc","ts":1700000000123,"v":1})"},
        {"only quote, backslash and control characters are escaped", odd_name,
         "{\"id\":\"aa\",\"k\":\"hello\",\"name\":\"a\\\"b\\\\c\\u0001\\n\x7f\u00e9\",\"nonce\":\"bb\",\"sig\":\"cc\","
         "\"ts\":1700000000123,\"v\":1}"},
        {"a welcome with an empty name", Welcome{1, "aa", "", "bb", "cc"},
         R"({"id":"aa","k":"welcome","name":"","nonce":"bb","sig":"cc","v":1})"},
        {"a reject", Reject{"not_paired", "bb", "cc"}, R"({"k":"reject","nonce":"bb","reason":"not_paired","sig":"cc"})"},
        {"cands with an empty list", Cands{0, {}, "mm"}, R"({"k":"cands","list":[],"mac":"mm","round":0})"},
        {"cands with the largest round", Cands{UINT64_MAX, {"10.0.0.2:9", "[::1]:5"}, "mm"},
         R"({"k":"cands","list":["10.0.0.2:9","[::1]:5"],"mac":"mm","round":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(c.signal), c.text) << c.what;
        EXPECT_EQ(signal_from_text(c.text), c.signal) << c.what << ": reads back";
    }
}

TEST(Signal, Reads) {
    auto with_v7 = sample_hello();
    with_v7.v = 7;
    auto v_max = sample_hello();
    v_max.v = UINT32_MAX;
    auto ts_max = sample_hello();
    ts_max.ts = UINT64_MAX;
    auto short_id = sample_hello();
    short_id.id = std::string(63, 'a');
    const Hello array_hello{1, "aa", "Office PC", "bb", 5, std::nullopt, false, "cc"};
    const Hello array_pairing{1, "aa", "Office PC", "bb", 5, "dd", true, "cc"};

    struct Case {
        const char* what;
        std::string_view text;
        std::optional<Signal> expected;
    };
    const Case cases[] = {
        {"keys in any order", R"({"v":1,"ts":1700000000123,"sig":"cc","nonce":"bb","name":"Office PC","k":"hello","id":"aa"})",
         sample_hello()},
        {"pair null reads as absent",
         R"({"k":"hello","v":1,"id":"aa","name":"Office PC","nonce":"bb","ts":1700000000123,"pair":null,"sig":"cc"})",
         sample_hello()},
        {"resume false written out",
         R"({"k":"hello","v":1,"id":"aa","name":"Office PC","nonce":"bb","ts":1700000000123,"resume":false,"sig":"cc"})",
         sample_hello()},
        {"v 7 reads (its consumer refuses it)",
         R"({"k":"hello","v":7,"id":"aa","name":"Office PC","nonce":"bb","ts":1700000000123,"sig":"cc"})", with_v7},
        {"the largest v", R"({"k":"hello","v":4294967295,"id":"aa","name":"Office PC","nonce":"bb","ts":1700000000123,"sig":"cc"})",
         v_max},
        {"the largest ts",
         R"({"k":"hello","v":1,"id":"aa","name":"Office PC","nonce":"bb","ts":18446744073709551615,"sig":"cc"})", ts_max},
        {"a 63-digit id reads (its consumer refuses it)",
         R"({"k":"hello","v":1,"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"Office PC","nonce":"bb","ts":1700000000123,"sig":"cc"})",
         short_id},
        {"a reject with keys of other variants and of none", R"({"k":"reject","v":1,"round":3,"zz":[{}],"reason":"r","nonce":"n","sig":"s"})",
         Reject{"r", "n", "s"}},
        {"a cands with an empty list", R"({"k":"cands","round":0,"list":[],"mac":"m"})", Cands{0, {}, "m"}},
        {"the array form of a reject", R"(["reject","r","n","s"])", Reject{"r", "n", "s"}},
        {"the array form of a welcome", R"(["welcome",1,"i","nm","n","s"])", Welcome{1, "i", "nm", "n", "s"}},
        {"the array form of a hello, pair null", R"(["hello",1,"aa","Office PC","bb",5,null,false,"cc"])", array_hello},
        {"the array form of a hello, pair and resume", R"(["hello",1,"aa","Office PC","bb",5,"dd",true,"cc"])",
         array_pairing},
        {"the array form of cands", R"(["cands",9,["a","b"],"m"])", Cands{9, {"a", "b"}, "m"}},

        {"v as 1.0", R"({"k":"hello","v":1.0,"id":"aa","name":"n","nonce":"bb","ts":1,"sig":"cc"})", std::nullopt},
        {"v as 1e0", R"({"k":"hello","v":1e0,"id":"aa","name":"n","nonce":"bb","ts":1,"sig":"cc"})", std::nullopt},
        {"v as -1", R"({"k":"hello","v":-1,"id":"aa","name":"n","nonce":"bb","ts":1,"sig":"cc"})", std::nullopt},
        {"v beyond 32 bits", R"({"k":"hello","v":4294967296,"id":"aa","name":"n","nonce":"bb","ts":1,"sig":"cc"})",
         std::nullopt},
        {"v as a string", R"({"k":"hello","v":"1","id":"aa","name":"n","nonce":"bb","ts":1,"sig":"cc"})", std::nullopt},
        {"ts beyond 64 bits", R"({"k":"hello","v":1,"id":"aa","name":"n","nonce":"bb","ts":18446744073709551616,"sig":"cc"})",
         std::nullopt},
        {"an id as a number", R"({"k":"hello","v":1,"id":12,"name":"n","nonce":"bb","ts":1,"sig":"cc"})", std::nullopt},
        {"resume null", R"({"k":"hello","v":1,"id":"aa","name":"n","nonce":"bb","ts":1,"resume":null,"sig":"cc"})",
         std::nullopt},
        {"pair as a number", R"({"k":"hello","v":1,"id":"aa","name":"n","nonce":"bb","ts":1,"pair":5,"sig":"cc"})",
         std::nullopt},
        {"a name of null", R"({"k":"hello","v":1,"id":"aa","name":null,"nonce":"bb","ts":1,"sig":"cc"})", std::nullopt},
        {"no name", R"({"k":"hello","v":1,"id":"aa","nonce":"bb","ts":1,"sig":"cc"})", std::nullopt},
        {"no sig in a reject", R"({"k":"reject","reason":"r","nonce":"n"})", std::nullopt},
        {"a cands list holding a number", R"({"k":"cands","round":1,"list":["a",2],"mac":"m"})", std::nullopt},
        {"a cands list that is a string", R"({"k":"cands","round":1,"list":"a","mac":"m"})", std::nullopt},
        {"k Hello", R"({"k":"Hello","v":1,"id":"aa","name":"n","nonce":"bb","ts":1,"sig":"cc"})", std::nullopt},
        {"k ping", R"({"k":"ping"})", std::nullopt},
        {"k as a number", R"({"k":1,"reason":"r","nonce":"n","sig":"s"})", std::nullopt},
        {"no k", R"({"reason":"r","nonce":"n","sig":"s"})", std::nullopt},
        {"an empty object", "{}", std::nullopt},
        {"an empty array", "[]", std::nullopt},
        {"a welcome array with 4 fields", R"(["welcome",1,"i","nm","n"])", std::nullopt},
        {"a welcome array with 6 fields", R"(["welcome",1,"i","nm","n","s","x"])", std::nullopt},
        {"an array with the tag in other case", R"(["Reject","r","n","s"])", std::nullopt},
        {"a hello array with resume null", R"(["hello",1,"aa","n","bb",5,null,null,"cc"])", std::nullopt},
        {"a string", R"("hello")", std::nullopt},
        {"a number", "1", std::nullopt},
        {"true", "true", std::nullopt},
        {"null", "null", std::nullopt},
        {"a key given twice", R"({"k":"reject","reason":"a","reason":"b","nonce":"n","sig":"s"})", std::nullopt},
        {"k given twice", R"({"k":"reject","k":"welcome","reason":"a","nonce":"n","sig":"s"})", std::nullopt},
        {"a key given twice inside an ignored member", R"({"k":"reject","x":{"a":1,"a":2},"reason":"a","nonce":"n","sig":"s"})",
         std::nullopt},
        {"not JSON", R"({"k":"reject",)", std::nullopt},
        {"trailing text", R"({"k":"reject","reason":"a","nonce":"n","sig":"s"} x)", std::nullopt},
        {"a NUL and text after it", R"({"k":"reject","reason":"a","nonce":"n","sig":"s"})" "\0xyz"sv, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(signal_from_text(c.text), c.expected) << c.what;
}

TEST(Signal, ReadsValuesBuiltInMemory) {
    // Numbers put into a value in code are signed integers; non-negative ones are read.
    nlohmann::json value = {{"k", "cands"}, {"round", 5}, {"list", nlohmann::json::array()}, {"mac", "m"}};
    EXPECT_EQ(signal_from_value(value), Signal(Cands{5, {}, "m"}));
    value["round"] = -5;
    EXPECT_EQ(signal_from_value(value), std::nullopt);
}

TEST(Signal, SameKeysInSeparateObjectsAreFine) {
    EXPECT_TRUE(parse_json_text(R"({"a":{"x":1},"b":{"x":2},"c":[{"x":3},{"x":4}]})").has_value());
    EXPECT_FALSE(parse_json_text(R"([{"x":3,"x":4}])").has_value());
    EXPECT_FALSE(parse_json_text(" ").has_value());
}

}  // namespace
}  // namespace corvane::link
