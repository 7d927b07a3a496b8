"""Local stand-in for the service's update server, authentication and status endpoints."""
