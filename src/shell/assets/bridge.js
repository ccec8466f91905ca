// window.__NORVEL__ for the program's own pages, on top of QWebChannel.
// Injected at document creation, before the page's scripts; the native side
// appends the configuration object as the argument.
(function (config) {
  'use strict';
  if (location.protocol !== 'app:' || window.__NORVEL__) return;

  var REPLY_OK = 0;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;

  var ready = new Promise(function (resolve) {
    function connect() {
      if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel !== 'function') {
        setTimeout(connect, 5);
        return;
      }
      new QWebChannel(qt.webChannelTransport, function (channel) {
        var native = channel.objects.norvel;
        native.replied.connect(function (id, kind, text) {
          var call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          var value;
          try {
            value = JSON.parse(text);
          } catch (e) {
            value = text;
          }
          if (kind === REPLY_OK) call.resolve(value);
          else call.reject(value);
        });
        native.event.connect(function (name, text) {
          var handlers = listeners.get(name);
          if (!handlers) return;
          var payload;
          try {
            payload = JSON.parse(text);
          } catch (e) {
            payload = null;
          }
          Array.from(handlers).forEach(function (handler) {
            try {
              handler(payload);
            } catch (e) {
              console.error(e);
            }
          });
        });
        resolve(native);
      });
    }
    connect();
  });

  function call(method, first, second) {
    return ready.then(function (native) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        native[method](id, first, second);
      });
    });
  }

  // Arguments JSON cannot carry (a cycle, nesting past the engine's limit, a
  // BigInt) reject the call's promise, as every other refusal does, instead
  // of throwing in the page.
  function encoded(value, what) {
    try {
      return { text: JSON.stringify(value === undefined ? {} : value) };
    } catch (e) {
      return { refusal: 'invalid args for ' + what + ': ' + ((e && e.message) || String(e)) };
    }
  }

  var bridge = {
    invoke: function (command, args) {
      var name = String(command);
      var sent = encoded(args, 'command `' + name + '`');
      if (sent.refusal !== undefined) return Promise.reject(sent.refusal);
      return call('invoke', name, sent.text);
    },
    listen: function (event, handler) {
      var name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      // Each listen gets its own entry, so one unlisten removes only it.
      var entry = function (payload) {
        handler(payload);
      };
      listeners.get(name).add(entry);
      return Promise.resolve(function () {
        var set = listeners.get(name);
        if (set) set.delete(entry);
      });
    },
    fetch: function (request) {
      var sent = encoded(request, 'fetch');
      if (sent.refusal !== undefined) return Promise.reject(sent.refusal);
      return call('fetch', sent.text, '');
    },
    platform: config.platform,
    serviceBases: Object.freeze(config.serviceBases.slice()),
  };
  Object.defineProperty(window, '__NORVEL__', {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
  });
})
