// Reports page errors, unhandled promise rejections and one start line to the
// launcher log, so that a blank window can be diagnosed from the log alone.
// A classic script in the head: it runs before anything else on the page.
// It sends through the bridge's own invoke, and it never throws: a broken log
// path must not make these listeners report themselves in a loop.
(function () {
  'use strict';

  function send(level, message) {
    try {
      var pending = window.__TAMSEL_INTERNALS__.invoke('log_from_frontend', {
        level: level,
        message: String(message),
      });
      if (pending && typeof pending.catch === 'function') pending.catch(function () {});
    } catch (e) {
      // The line is lost; the page carries on.
    }
  }

  // Capture phase: failed loads of images, scripts and style sheets fire
  // error events on their elements, and those do not bubble.
  window.addEventListener(
    'error',
    function (ev) {
      try {
        var what = ev.message ? ev.message : ev.type;
        var file = ev.filename ? ev.filename : '?';
        var line = ev.lineno ? ev.lineno : 0;
        send('ERROR', 'page error: ' + what + ' at ' + file + ':' + line);
      } catch (e) {
        // Never let the reporter raise an error of its own.
      }
    },
    true
  );

  window.addEventListener('unhandledrejection', function (ev) {
    try {
      var reason = ev.reason;
      var text =
        reason !== null && typeof reason === 'object' && reason.message
          ? String(reason.message)
          : String(reason);
      send('ERROR', 'page promise error: ' + text);
    } catch (e) {
      // A reason that cannot be turned into text is dropped.
    }
  });

  var importMaps =
    typeof HTMLScriptElement !== 'undefined' &&
    typeof HTMLScriptElement.supports === 'function' &&
    HTMLScriptElement.supports('importmap');
  send('INFO', 'page started; import maps ' + (importMaps ? 'supported' : 'NOT supported') + '; ' + navigator.userAgent);
})();
