#pragma once
// What an exported interface T tells the bridge server about itself. Each exported interface
// specialises it:
//
//     template <> struct jcpp::JCppTraits<MyInterface> {
//         static constexpr const char* endpointName = "BrindleManagerBridge.Main";
//         using Formatter = jmeta::PlainCppTypeFormatter<MyInterface>;
//         static void registerExports(jmeta::CppExportedObject<MyInterface>& exports);
//     };

namespace bw::bm::jcpp {

template <class T>
struct JCppTraits;

}  // namespace bw::bm::jcpp
