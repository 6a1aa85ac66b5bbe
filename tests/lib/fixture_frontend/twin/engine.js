window.TwinEngine = { version: "1.0.0", render() { return true; } };
