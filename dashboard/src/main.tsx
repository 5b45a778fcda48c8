import './early';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import './index.css';
import { createQueryClient } from './lib/queryClient';
import { Redirect, screenOf, usePathname } from './lib/router';
import { SignInScreen } from './components/SignInScreen';
import { RequireToken } from './components/RequireToken';
import { DashboardScreen } from './components/DashboardScreen';

const queryClient = createQueryClient();

function Screens() {
  switch (screenOf(usePathname())) {
    case 'login':
      return <SignInScreen />;
    case 'dashboard':
      return (
        <RequireToken>
          <DashboardScreen />
        </RequireToken>
      );
    default:
      return <Redirect to="/" />;
  }
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <Screens />
    </QueryClientProvider>
  </StrictMode>,
);
