/*
 * Holds the page script that defines a frozen, non-enumerable bridge object on window over the
 * host's message channel. invoke posts a command with its arguments. listen stores a handler under
 * a fresh numeric id, tells the host, and returns an unlisten function. emit, called by the host,
 * awaits each matching handler in turn and logs its errors. After a close request that no handler
 * prevented, emit destroys the window.
 */
#include "platform/linux/bridge_script.hpp"

namespace kt::host {

const char* const kBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.kontorraHost;
  const handlers = new Map();
  let nextId = 1;
  const invoke = (cmd, args = {}) => channel.postMessage({ cmd, args });
  async function listen(event, handler) {
    const id = nextId++;
    handlers.set(id, { event, handler });
    await invoke('plugin:event|listen', { event, handler: id });
    return () => {
      handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }
  // Called by the host. A close request the page does not cancel closes the window.
  async function emit(event, payload) {
    const targets = [...handlers.values()].filter((h) => h.event === event);
    let prevented = false;
    const ev = { event, payload, preventDefault() { prevented = true; }, isPreventDefault: () => prevented };
    for (const h of targets) {
      try { await h.handler(ev); } catch (e) { console.error(e); }
    }
    if (event === 'close-requested' && !prevented) await invoke('plugin:window|destroy');
  }
  const host = Object.freeze({
    invoke,
    listen,
    onCloseRequested: (handler) => listen('close-requested', handler),
    emit,
  });
  Object.defineProperty(window, '__KONTORRA_HOST__', { value: host, enumerable: false });
})();)JS";

}  // namespace kt::host
