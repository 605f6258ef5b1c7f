/*
 * Produces, as text, the JavaScript that gives a page its bridge objects. The script from
 * bridgeScriptSource builds one object per member table; calling a function on it sends a JSON
 * report through the binding, carrying the object's index as "o" and the sort of call as "k".
 * Answers return through a dispatcher stored under the given key, which the function from
 * dispatcherDeclaration calls, and they settle the promises kept in each object's state. The
 * source from cppHelperExtensionSource has to run earlier, because the bridge script takes
 * makePromise from it and stops without it.
 */
#include "BrindleManagerNext/bm_cef_helper/BridgeScript.h"

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/bm_cef_helper/CppProxy.h"
#include "jcpp/BridgeMembers.h"

namespace bw::bm::cefhelper {

namespace {

// Gives one row of the script's table as [objectName, [[name, kind], ...]]. The kind travels as a
// number: the script treats 1 as a method that returns a promise and other values as
// notifications.
template <std::size_t N>
nlohmann::json scriptTable(std::string_view objectName, const std::array<jcpp::BridgeMember, N>& members) {
    // Starting as an array keeps an empty member list as [] rather than null, which the script's
    // loop could not iterate.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& m : members) entries.push_back({std::string(m.name), static_cast<int>(m.kind)});
    return {std::string(objectName), entries};
}

}  // namespace

// Promises are made through this helper object, and the bridge script keeps its own reference to
// makePromise, so a page replacing cpphelper later does not affect the bridge.
std::string cppHelperExtensionSource() {
    return "var cpphelper = { makePromise: function (promiseFunction) { return new Promise(promiseFunction); } };";
}

// Spreads the array into arguments: [0, "resolve", 7, null, []] becomes d(0, "resolve", 7, null,
// []). The typeof test makes the call do nothing in a document where the bridge script returned
// early and defined no dispatcher. dump() quotes and escapes the key as a string literal.
std::string dispatcherDeclaration(const std::string& key) {
    return "function (a) { const d = globalThis[" + nlohmann::json(key).dump() +
           "]; if (typeof d === 'function') d(...a); }";
}

// The script deletes the binding from the global before its checks, so a subframe or a page of
// another origin loses it too. A method call is stored as pending under its uid before it is
// reported, and an answer removes it, so a second answer for that uid finds nothing. An export
// waits as a candidate under a token and replaces the previous one only when "exported" arrives.
// Origins, tables and texts are inserted as JSON, which serves as JavaScript literals.
std::string bridgeScriptSource(const std::vector<std::string>& origins, const std::string& key) {
    // The order fixes the indexes, 0 for the main object and 1 for the UI object, and must match
    // the CppProxy indexes and the order of CppInterface's proxies. json::array is needed because
    // a plain brace list of pairs that begin with a string would become an object.
    const nlohmann::json tables =
        nlohmann::json::array({scriptTable(jcpp::kMainBridgeObject, jcpp::kWebInterfaceMainMembers),
                               scriptTable(jcpp::kUIBridgeObject, jcpp::kWebInterfaceUIMembers)});
    // Here the pairs are meant to form an object, which the script reads as texts.broken and
    // texts.brokenExport.
    const nlohmann::json texts = {{"broken", kBrokenChannelText}, {"brokenExport", kBrokenExportText}};
    // Everything the page may replace later is captured here, before its first script.
    return std::string("(() => {\n  const bind = globalThis.") + kBridgeBinding + ";\n  try { delete globalThis." +
           kBridgeBinding + R"JS(; } catch (e) {}
  if (typeof bind !== 'function' || window.top !== window) return;
  const origins = )JS" +
           nlohmann::json(origins).dump() +
           R"JS(;
  if (!origins.includes(location.origin)) return;
  const jsonObject = JSON, stringify = JSON.stringify, parse = JSON.parse;
  const helper = globalThis.cpphelper;
  const makePromise = helper && helper.makePromise;
  if (typeof makePromise !== 'function') return;
  const defineProperty = Object.defineProperty, keysOf = Object.keys;
  const tables = )JS" +
           tables.dump() +
           R"JS(;
  const texts = )JS" +
           texts.dump() +
           R"JS(;
  const report = (o) => bind(stringify.call(jsonObject, o));
  const state = tables.map(([objectName]) => ({
    objectName, nextUid: 1, pending: new Map(), values: new Map(), broken: false,
    exported: null, exportedFns: new Map(), candidates: new Map(), nextToken: 1 }));
  const call = (i, name, kind, args) => {
    const s = state[i];
    if (kind === 1) {
      const uid = s.nextUid++;
      const message = stringify.call(jsonObject, { type: 'method', name, uid, args });
      return makePromise.call(helper, function promiseFunction(resolve, reject) {
        if (s.broken) throw new Error(texts.broken);
        s.pending.set(uid, { resolve, reject });
        report({ o: i, k: 'call', n: name, uid, m: message });
      });
    }
    if (s.broken) throw new Error(texts.broken);
    report({ o: i, k: 'notify', n: name, m: stringify.call(jsonObject, { type: 'notification', name, args }) });
    return undefined;
  };
  const exportFunctions = (i, args) => {
    const s = state[i];
    if (args.length !== 1) throw new Error('export: incorrect number of arguments');
    const o = args[0];
    if (o === null || (typeof o !== 'object' && typeof o !== 'function')) throw new Error('export: arg0 must be an object');
    let keys;
    try { keys = keysOf(o); } catch (e) { throw new Error("export: can't enumerate object keys"); }
    const names = [], fns = new Map();
    for (const k of keys) {
      const v = o[k];
      if (typeof v !== 'function') continue;
      if (fns.has(k)) throw new Error('Internal error.');
      names.push(k);
      fns.set(k, v);
    }
    if (s.broken) throw new Error(texts.brokenExport);
    const token = s.nextToken++;
    s.candidates.set(token, { o, fns });
    report({ o: i, k: 'export', names, token, m: stringify.call(jsonObject, { type: 'export', names }) });
  };
  const install = (i) => {
    const [objectName, entries] = tables[i];
    const obj = {};
    for (const [name, kind] of entries) {
      const fn = { [name]: function (...args) { return call(i, name, kind, args); } }[name];
      defineProperty(obj, name, { value: fn, enumerable: true });
    }
    defineProperty(obj, 'export', { value: function (...args) { return exportFunctions(i, args); }, enumerable: true });
    defineProperty(globalThis, objectName, { value: obj, enumerable: true, configurable: true });
  };
  tables.forEach((t, i) => install(i));
  const decode = (s, value, fields) => {
    if (value === null || typeof value !== 'object') return value;
    for (const [key, id] of fields) {
      // Fields that share an id (the program repeated one) all settle with its settlement.
      const p = makePromise.call(helper, function promiseValue(resolve, reject) {
        const waiting = s.values.get(id);
        if (waiting) waiting.push({ resolve, reject }); else s.values.set(id, [{ resolve, reject }]);
      });
      value[key.slice(4)] = p;
      delete value[key];
    }
    return value;
  };
  const rejectAll = (s, text) => {
    s.broken = true;
    const waiting = [...s.pending.values()];
    for (const list of s.values.values()) waiting.push(...list);
    s.pending.clear();
    s.values.clear();
    for (const w of waiting) w.reject(new Error(text));
  };
  const dispatch = (i, op, a, b, c) => {
    const s = state[i];
    if (!s) return;
    const take = (map, key) => { const w = map.get(key); map.delete(key); return w; };
    let w;
    switch (op) {
      case 'resolve':
        if ((w = take(s.pending, a))) b === null ? w.resolve() : w.resolve(decode(s, parse.call(jsonObject, b), c));
        break;
      case 'reject':
        if ((w = take(s.pending, a))) w.reject(decode(s, parse.call(jsonObject, b), c));
        break;
      case 'rejectError':
        if ((w = take(s.pending, a))) w.reject(new Error(b));
        break;
      case 'value':
        if ((w = take(s.values, a)))
          for (const x of w) b === null ? x.resolve() : x.resolve(parse.call(jsonObject, b));
        break;
      case 'valueReject':
        if ((w = take(s.values, a))) for (const x of w) x.reject(parse.call(jsonObject, b));
        break;
      case 'valueError':
        if ((w = take(s.values, a))) for (const x of w) x.reject(new Error(b));
        break;
      case 'notify': {
        const fn = s.exportedFns.get(a);
        if (fn) { try { fn.apply(s.exported, parse.call(jsonObject, b)); } catch (e) {} }
        break;
      }
      case 'exported':
        if ((w = take(s.candidates, a))) { s.exported = w.o; s.exportedFns = w.fns; }
        break;
      case 'exportFailed':
        s.candidates.delete(a);
        break;
      case 'broken':
        rejectAll(s, a);
        break;
      case 'failed':
        // Connecting failed: the objects go and what was called meanwhile fails.
        for (const t of state) rejectAll(t, a);
        for (const t of state) { try { delete globalThis[t.objectName]; } catch (e) {} }
        break;
    }
  };
  defineProperty(globalThis, )JS" +
           nlohmann::json(key).dump() + R"JS(, { value: dispatch });
})();
)JS";
}

}  // namespace bw::bm::cefhelper
