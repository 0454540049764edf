// One event stream for all pages of this view in one browser.  Browsers
// allow only about six connections to one server, and each event stream
// holds one for good, so pages share this worker's stream instead of
// opening their own.  The browser ends the worker (and the stream) when
// its last page is gone.
const pages = new Set();
let source = null;

onconnect = (connection) => {
  const port = connection.ports[0];
  pages.add(port);
  port.onmessage = (message) => {
    if (message.data === 'leave') pages.delete(port);
    if (message.data === 'return') pages.add(port);
  };
  port.start();
  if (source === null) {
    source = new EventSource('events');
    source.onmessage = (event) => {
      for (const page of pages) page.postMessage(event.data);
    };
  }
};
