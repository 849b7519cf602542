// The agent's message table: the texts of the events it reports under the
// source "Ostrel_Service".
