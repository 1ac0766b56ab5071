// The live-channel host script: the page side of the assistant's live channel.
