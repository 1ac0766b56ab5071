// The editor init script: command bridge, page API, document delivery and the rest of the page side.
