"""The simulated upgrade and the rehearsal of a release on field routers' roots."""
