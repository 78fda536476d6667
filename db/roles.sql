-- Cluster-wide roles (run as a superuser, idempotent).
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qel_owner') THEN
    CREATE ROLE qel_owner NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qel_app') THEN
    CREATE ROLE qel_app LOGIN NOSUPERUSER NOBYPASSRLS NOCREATEROLE NOCREATEDB NOINHERIT;
  END IF;
END
$$;
ALTER ROLE qel_app SET timezone = 'UTC';
ALTER ROLE qel_app SET datestyle = 'ISO, MDY';
