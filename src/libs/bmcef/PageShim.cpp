/*
 * Builds the JavaScript that reports keys, context menus and file drags from a page to the
 * application. pageShimSource gives the whole script with the first list of blocked keys inside
 * it, and pageShimKeyUpdate gives a short statement that replaces that list in a page where the
 * script already runs. Both write the key table through keyList, so its index layout must stay the
 * same as the one the script computes on keydown.
 */
#include "bmcef/PageShim.h"

namespace bw::bmcef::detail {

namespace {

// Writes the indexes of the set entries as a JavaScript array. An index is the key code plus 256
// for Ctrl and 512 for Shift, so Ctrl with key code 116 is 372. Entries from kKeyTableSize on are
// left out, and an empty table gives "[]".
std::string keyList(const std::vector<bool>& table) {
    std::string out = "[";
    for (std::size_t i = 0; i < table.size() && i < kKeyTableSize; ++i) {
        if (!table[i]) continue;
        if (out.size() > 1) out += ",";
        out += std::to_string(i);
    }
    return out + "]";
}

}  // namespace

// The new list replaces the old one and is not added to it, so an empty table unblocks every key.
// The guard makes the statement harmless where the script has not run.
std::string pageShimKeyUpdate(const std::vector<bool>& blockedKeys) {
    return "if (globalThis.__bmShimKeys) globalThis.__bmShimKeys(" + keyList(blockedKeys) + ");";
}

// The script keeps the binding in a local variable and stops if it is absent, so a second run in
// the same page adds no second set of listeners once the binding is deleted. Key, menu and
// dragenter listeners use the capture phase to run ahead of handlers on the page's elements;
// dragover and drop use the bubbling phase so that the page can take a drop first. The page's menu
// is cancelled unless __bmShimMenus holds false for the joined model, such as "50152,50156" for an
// editable field without a selection.
std::string pageShimSource(const std::vector<bool>& blockedKeys) {
    // The binding is taken away from the page so that its scripts cannot forge reports.
    return std::string(R"JS((() => {
  const bind = globalThis.)JS") +
           kShimBinding + R"JS(;
  if (typeof bind !== 'function') return;
  try { delete globalThis.)JS" +
           kShimBinding + R"JS(; } catch (e) {}
  const report = (o) => { try { bind(JSON.stringify(o)); } catch (e) {} };
  let blocked = new Set()JS" +
           keyList(blockedKeys) + R"JS();
  Object.defineProperty(globalThis, '__bmShimKeys', { value: (list) => { blocked = new Set(list); } });
  addEventListener('keydown', (e) => {
    const idx = (e.keyCode & 255) | (e.ctrlKey ? 256 : 0) | (e.shiftKey ? 512 : 0);
    const consumed = blocked.has(idx);
    if (consumed) { e.preventDefault(); e.stopImmediatePropagation(); }
    report({ k: 'key', code: e.keyCode, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, consumed });
  }, true);
  addEventListener('contextmenu', (e) => {
    const t = e.target;
    const editable = !!(t && (t.isContentEditable || t.tagName === 'TEXTAREA' ||
        (t.tagName === 'INPUT' && !['button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'image'].includes(t.type))));
    const selection = String(getSelection ? getSelection() : '');
    const hasSel = editable ? (t.selectionStart !== t.selectionEnd) || selection.length > 0 : selection.length > 0;
    const model = [];
    if (editable) {
      if (hasSel) model.push(50150, 50151);
      model.push(50152);
      if (hasSel) model.push(50153);
      model.push(50156);
    } else if (hasSel) {
      model.push(50151);
    }
    // No menu of our own is shown: an emptied model cancels the page's menu.
    const key = model.join(',');
    const verdicts = globalThis.__bmShimMenus || {};
    if (model.length === 0 || verdicts[key] !== false) e.preventDefault();
    report({ k: 'menu', x: e.clientX, y: e.clientY, editable, selection, model });
  }, true);
  const fileInfo = (dt) => {
    const names = [], kinds = [];
    if (!dt) return { names, kinds };
    for (const item of dt.items || []) {
      if (item.kind !== 'file') continue;
      const f = item.getAsFile ? item.getAsFile() : null;
      names.push(f ? f.name : '');
      kinds.push(item.type || '');
    }
    return { names, kinds };
  };
  addEventListener('dragenter', (e) => {
    const dt = e.dataTransfer;
    if (!dt || !Array.from(dt.types || []).includes('Files')) return;
    const info = fileInfo(dt);
    report({ k: 'drag', names: info.names, kinds: info.kinds });
  }, true);
  // A drop that the page did not take would navigate to the file: it is cancelled.
  for (const type of ['dragover', 'drop']) {
    addEventListener(type, (e) => { if (!e.defaultPrevented) e.preventDefault(); }, false);
  }
})();
)JS";
}

}  // namespace bw::bmcef::detail
