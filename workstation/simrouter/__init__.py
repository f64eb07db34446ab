"""The simulated router: its launcher, its inner stage, and the router's root as it resolves it."""
