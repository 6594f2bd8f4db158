// window.brevora: the page's way to the native side. Injected into every page of a window.
(() => {
  if (window.brevora) return;
  const endpoint = "__ENDPOINT__";

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open("POST", endpoint + encodeURIComponent(command));
      request.setRequestHeader("X-Brevora-Args", encodeURIComponent(JSON.stringify(args === undefined ? {} : args)));
      request.onload = () => {
        let answer;
        try {
          answer = JSON.parse(request.responseText);
        } catch (e) {
          return reject("invalid answer from the native side");
        }
        if ("ok" in answer) resolve(answer.ok);
        else reject(answer.error);
      };
      request.onerror = () => reject("command " + command + " refused");
      request.send();
    });
  }

  const listeners = new Map();  // event name -> Set of handlers
  // The payload comes as JSON text: parsed, every key is an own property of plain data.
  function dispatch(event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const handler of [...(listeners.get(event) || [])]) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, "__brevoraDispatch", { value: dispatch });

  async function listen(event, handler) {
    const id = await invoke("event:listen", { event });
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => {
      listeners.get(event).delete(handler);
      invoke("event:unlisten", { event, id }).catch(() => {});
    };
  }
  const emit = (event, payload) => invoke("event:emit", { event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke("event:emit_to", { target, event, payload: payload === undefined ? null : payload });

  // Links meant for a new window open in the system's default handler instead.
  document.addEventListener("click", (e) => {
    const link = e.target instanceof Element ? e.target.closest("a") : null;
    if (!link || link.target !== "_blank") return;
    const address = link.href;
    if (!address || !/^(https?:\/\/|mailto:|tel:)/.test(address)) return;
    e.preventDefault();
    invoke("opener:open_url", { url: address }).catch((message) => console.warn(message));
  }, true);

  Object.defineProperty(window, "brevora", { value: Object.freeze({ invoke, listen, emit, emitTo }) });
})();
